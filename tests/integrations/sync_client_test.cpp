// The realtime workspace client: its four messages as they would go out (whole texts, keys in
// alphabetical order), its refusal while no channel is open, and a real recording through it:
// the tiny whisper model transcribing a WAV file fed in as the microphone, start and stop as the
// page calls them, each call counted on its way to the client.
#include "integrations/sync_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <regex>
#include <set>

#include "core/uuid.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "llm/llm_switches.h"
#include "session/session_fixture.h"
#include "session/session_start.h"
#include "session/session_stop.h"
#include "support/log_capture.h"
#include "support/one_processor.h"
#include "support/scoped_switches.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "transcription/engine.h"

namespace qv::integrations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

transcription::Segment sync_row(double start, double end, double confidence) {
    transcription::Segment s;
    s.sequence_number = 7;
    s.speaker = "You";
    s.speaker_index = 0;
    s.text = "ship it";
    s.start_time_seconds = start;
    s.end_time_seconds = end;
    s.confidence = confidence;
    s.is_final = true;
    return s;
}

TEST(SyncMessages, SessionStartTellsNoListFromAnEmptyOne) {
    EXPECT_EQ(session_start_message(std::nullopt, std::nullopt),
              R"({"meetingTitle":null,"participantNames":null,"type":"session.start"})");
    EXPECT_EQ(session_start_message("Standup", std::vector<std::string>{}),
              R"({"meetingTitle":"Standup","participantNames":[],"type":"session.start"})");
    EXPECT_EQ(session_start_message("", std::vector<std::string>{"Ana", "Bo"}),
              R"({"meetingTitle":"","participantNames":["Ana","Bo"],"type":"session.start"})");
}

TEST(SyncMessages, SegmentTimesAreWholeMillisecondsTruncatedTowardZero) {
    struct Case {
        const char* name;
        double start, end, confidence;
        std::string want_times;       // "startTimeMs/endTimeMs"
        std::string want_confidence;
    };
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (const auto& c : {Case{"fractions", 1.2345, 2.0009, 0.5, "1234/2000", "0.5"},
                          Case{"not_a_number_confidence", 0.0, 1.0, kNaN, "0/1000", "null"},
                          Case{"infinite_confidence", 0.0, 1.0, -kInf, "0/1000", "null"},
                          Case{"before_zero", -0.0015, 0.0, 1.0, "-1/0", "1.0"},
                          Case{"times_not_a_number", kNaN, kInf, 0.25, "0/9223372036854775807", "0.25"}}) {
        SCOPED_TRACE(c.name);
        const auto slash = c.want_times.find('/');
        EXPECT_EQ(segment_message(sync_row(c.start, c.end, c.confidence)),
                  R"({"confidence":)" + c.want_confidence + R"(,"endTimeMs":)" + c.want_times.substr(slash + 1) +
                      R"(,"isFinal":true,"sequenceNumber":7,"speaker":"You","speakerIndex":0,"startTimeMs":)" +
                      c.want_times.substr(0, slash) + R"(,"text":"ship it","type":"transcript.segment"})");
    }
}

TEST(SyncMessages, HighlightEndAndTextThatIsNotUtf8) {
    EXPECT_EQ(highlight_message("question", "who owns it?", std::nullopt, 20000),
              R"({"highlightType":"question","speaker":null,"text":"who owns it?","timestampMs":20000,)"
              R"("type":"highlight"})");
    EXPECT_EQ(highlight_message("important", "ship", "Ana", -5),
              R"({"highlightType":"important","speaker":"Ana","text":"ship","timestampMs":-5,"type":"highlight"})");
    EXPECT_EQ(session_end_message(), R"({"type":"session.end"})");
    // A stray byte of a broken decode must not stop the commit path that builds the message.
    auto row = sync_row(0, 1, 1);
    row.text = "ok \xff";
    EXPECT_NE(segment_message(row).find("\"text\":\"ok \xEF\xBF\xBD\""), std::string::npos);
}

TEST(SyncClientTest, EverySendIsRefusedWhileNoChannelIsOpen) {
    SyncClient client(realtime_url());
    EXPECT_EQ(client.url(), "/api/listener/ws") << "no realtime address is built in";
    EXPECT_FALSE(client.is_connected());
    EXPECT_EQ(client.session_id(), std::nullopt);
    const std::vector<Status> sent = {client.start_session(std::nullopt, std::nullopt),
                                      client.send_segment(sync_row(0, 1, 1)),
                                      client.send_highlight("important", "x", std::nullopt, 0), client.end_session(),
                                      client.send_raw("{}")};
    for (const auto& s : sent) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "Not connected");
    }
}

TEST(SyncClientTest, EachStartTakesANewSessionId) {
    SyncClient client(realtime_url());
    ASSERT_FALSE(client.start_session("First", std::nullopt));
    const auto first = client.session_id();
    ASSERT_FALSE(client.start_session("Second", std::nullopt));
    const auto second = client.session_id();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(*second, uuid_v4));
    ASSERT_FALSE(client.end_session());
    EXPECT_EQ(client.session_id(), second) << "the end keeps it";
}

// Counts what the session asks of the client on its way to the real one, and what goes out.
class CountingSync final : public session::WorkspaceSync {
public:
    std::atomic<int> starts{0}, ends{0}, highlights{0}, sent{0};
    std::optional<std::string> title = "unset";
    bool had_list = true;
    std::mutex rows_mutex;
    std::vector<std::uint32_t> rows;   // the sequence number of each segment send

    Status start_session(std::optional<std::string> meeting_title,
                         std::optional<std::vector<std::string>> participants) override {
        ++starts;
        title = meeting_title;
        had_list = participants.has_value();
        return count(client_.start_session(std::move(meeting_title), std::move(participants)));
    }
    Status end_session() override {
        ++ends;
        return count(client_.end_session());
    }
    Status send_segment(const transcription::Segment& row) override {
        {
            std::lock_guard lock(rows_mutex);
            rows.push_back(row.sequence_number);
        }
        return count(client_.send_segment(row));
    }
    Status send_highlight(std::string_view type, std::string_view text, std::optional<std::string_view> speaker,
                          std::int64_t timestamp_ms) override {
        ++highlights;
        return count(client_.send_highlight(type, text, speaker, timestamp_ms));
    }
    bool is_connected() const override { return client_.is_connected(); }

private:
    Status count(Status s) {
        if (s) ++sent;
        return s;
    }
    SyncClient client_{realtime_url()};
};

// The live loop sends each row it commits, and End decodes nothing more. The tiny model's random
// tokens rarely pass the live commit's confidence bar, so this recording may store no row; every
// row that is sent is one the recording stored.
TEST(SyncClientRecording, ARecordingTellsTheClientItsStartItsLiveRowsAndItsEnd) {
    ASSERT_TRUE(test::generated_file_ready(test::tiny_whisper_model()));
    ASSERT_TRUE(test::generated_file_ready(test::speech_wav()));
    // The session's threads start from this one, so its decodes run on one thread.
    test::OneProcessor one;
    test::ScopedSwitches gpu(&transcription::TranscriptionSwitches::whisper_use_gpu, false);
    test::ScopedSwitches tier_gpu(&llm::LlmSwitches::whisper_use_gpu, false);
    test::TempDir dir("sync-recording");
    test::LogCapture logs(true);
    test::RecordedEvents events;
    fs::create_directories(dir / "models");
    fs::create_symlink(test::tiny_whisper_model(), dir / "models" / "ggml-large-v3-turbo.bin");

    // The microphone is the WAV file's first 3 s (one live decode), then nothing until the stop.
    auto [mic_tx, mic_rx] = make_channel<audio::SampleChunk>();
    std::optional<audio::ChunkReceiver> mic(std::move(mic_rx));
    const auto speech = test::read_wav_pcm16(test::speech_wav());
    ASSERT_GE(speech.size(), 16000u * 3);
    session::SessionHooks hooks;
    hooks.helpers_dir = dir / "helpers";   // no helpers: the microphone is captured in-process
    hooks.start_in_process_mic = [&mic](const std::optional<std::string>&) -> Result<session::InProcessMic> {
        if (!mic) return fail("the file was played already");
        session::InProcessMic out{std::move(*mic), std::make_shared<int>(0)};
        mic.reset();
        return out;
    };
    auto state = test::make_session_state(dir.path(), events, std::move(hooks));
    state->llm_host.find_server = [] { return std::optional<fs::path>(); };
    auto counting = std::make_shared<CountingSync>();
    state->sync_client.set(counting);

    auto id = session::start_session(*state, {.title = "Standup", .mic_muted = false});
    ASSERT_TRUE(id) << id.error().message();
    for (std::size_t at = 0; at + 1600 <= 16000u * 3; at += 1600) {
        audio::SampleChunk chunk(1600);
        for (std::size_t i = 0; i < 1600; ++i)
            chunk[i] = static_cast<std::int16_t>(std::lround(speech[at + i] * 32767.0f));
        mic_tx.send(std::move(chunk));
    }
    // The stop comes once the 3 s were captured, not after a live decode: one decode of the
    // random model is slow enough on a loaded machine.
    ASSERT_TRUE(test::wait_until([&] { return state->capture_counters->chunks_received.load() >= 30; }, 60s))
        << "capture took " << state->capture_counters->chunks_received.load() << " of the 30 chunks";
    ASSERT_TRUE(session::stop_session(*state));
    ASSERT_TRUE(test::wait_until([&] { return state->workers.running() == 0; }, 60s))
        << "the session's threads did not end";

    auto stored = db::get_segments(state->db, *id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(db::get_session_info(state->db, *id).value()->ended_at);
    EXPECT_EQ(counting->starts.load(), 1);
    EXPECT_EQ(counting->title, "Standup");
    EXPECT_FALSE(counting->had_list) << "a session start gives no participant list";
    EXPECT_EQ(counting->ends.load(), 1);
    std::set<std::uint32_t> sent_rows(counting->rows.begin(), counting->rows.end());
    EXPECT_EQ(sent_rows.size(), counting->rows.size()) << "no row is sent twice";
    for (auto seq : sent_rows) {
        const auto same = [&](const db::TranscriptSegment& r) {
            return r.sequence_number == static_cast<std::int32_t>(seq);
        };
        EXPECT_TRUE(std::any_of(stored->begin(), stored->end(), same)) << "row " << seq << " was sent but never stored";
    }
    EXPECT_EQ(counting->sent.load(), 0) << "nothing goes out while no channel is open";
    EXPECT_TRUE(logs.lines_starting("[session] the workspace sync client is not in this build").empty());
    EXPECT_TRUE(logs.lines_starting("[highlight] no realtime workspace client").empty());
}

}  // namespace
}  // namespace qv::integrations
