// The session driver of the final re-pass over a real listener.db and real chunk files, with a
// scripted recogniser that counts its decodes and a fixed clustering result.
#include "repass/session_driver.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "audio/final_repass_progress.h"
#include "core/clock.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "core/unicode.h"
#include "llm/llm_priority.h"
#include "db_test_support.h"
#include "repass/microphone_decode.h"
#include "diarization/segment_row.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_context.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "transcription/audio_buffer.h"
#include "transcription/engine.h"

namespace qv::repass {
namespace session_driver_test {

std::vector<float> tone(double secs, float amplitude) {
    std::vector<float> out(static_cast<std::size_t>(std::llround(secs * 16000.0)));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
    return out;
}

// Keeps every phase reported.
class PhaseList final : public audio::RepassHeartbeat {
public:
    void heartbeat(std::string phase) override { phases.push_back(std::move(phase)); }
    void still_working() override { ++working; }
    std::vector<std::string> phases;
    int working = 0;
};

struct DriverTest : ::testing::Test {
    test::TempDir dir;
    db::Database db = test::open_db(dir.path());
    transcription::AudioBufferManager buffers{dir.path()};
    std::string id = new_uuid_v4();
    test::ScriptedState engine_state;
    std::vector<std::size_t> clustered_rows;
    ManualClock clock;   // the wait for late rows passes in no time
    int sequence = 0;

    void SetUp() override { ASSERT_TRUE(db::create_session(db, id, "Meeting")); }
    // 22 s of audio with three live rows, the second cut short: only the whole decode hears
    // "We should plan it today and then." (3.0-5.1 s).
    void stage_sentence_cut_short() {
        const auto audio = tone(22.0, 0.1f);
        record(audio);
        std::int32_t seq = 0;
        for (const auto& [text, start, end] : {std::tuple{"Good morning all.", 0.0, 1.5},
                                               std::tuple{"we should plan it today.", 3.0, 4.5},
                                               std::tuple{"Bye now.", 20.0, 21.0}})
            ASSERT_TRUE(db::insert_segment(db, {.session_id = id, .sequence_number = ++seq, .speaker = "Speaker 1",
                                                .speaker_index = 1, .text = text, .start_time = start,
                                                .end_time = end, .audio_source = "system"}));
        engine_state.generate = [n = audio.size()](std::span<const float> samples) {
            std::vector<test::ScriptedSegment> out;
            if (samples.size() != n) return out;
            test::ScriptedSegment seg{.text = " We should plan it today and then.", .t0 = 300, .t1 = 510};
            std::int64_t t = 300;
            for (const char* word : {" We", " should", " plan", " it", " today", " and", " then."}) {
                seg.tokens.push_back({.text = word, .t0 = t, .t1 = t + 30});
                t += 30;
            }
            out.push_back(seg);
            return out;
        };
    }
    void fresh_session() {
        id = new_uuid_v4();
        SetUp();
    }

    void record(const std::vector<float>& samples) {
        ASSERT_TRUE(buffers.start_session(id));
        ASSERT_TRUE(buffers.save_chunk(samples, 0.0));
        ASSERT_TRUE(buffers.mark_session_complete(id, static_cast<double>(samples.size()) / 16000.0));
    }
    void add_row(const char* source, std::int32_t speaker, double start, double end) {
        ASSERT_TRUE(db::insert_segment(db, {.session_id = id, .sequence_number = ++sequence,
                                            .speaker = speaker == 0 ? "You" : "Speaker 1", .speaker_index = speaker,
                                            .text = "we looked at the numbers", .start_time = start, .end_time = end,
                                            .audio_source = source}));
    }
    std::stop_source stop;
    std::vector<FullDecodeProgress> page_progress;

    SessionDriverServices services() {
        SessionDriverServices s;
        s.stop = stop.get_token();
        s.on_full_decode_progress = [this](const FullDecodeProgress& p) { page_progress.push_back(p); };
        s.whisper_model = dir / "models/ggml-large-v3-turbo.bin";
        s.load_engine = [this](const std::filesystem::path&) -> Result<transcription::TranscriptionEngine> {
            return transcription::TranscriptionEngine(std::make_unique<test::ScriptedContext>(engine_state));
        };
        s.cluster = [this](diarization::EmbeddingModel&, std::span<const float>,
                           std::span<const diarization::SegmentRow> rows, const std::string&, double window,
                           db::Database&) -> Result<FinalRepassResult> {
            EXPECT_EQ(window, 300.0);
            clustered_rows.push_back(rows.size());
            return FinalRepassResult{2, {1u, 0u}, 7, {3.0}, 42};
        };
        s.horizon = {&clock, [this](std::chrono::milliseconds d) { clock.advance(d); }};
        return s;
    }
    Result<FinalRepassResult> run(std::shared_ptr<PhaseList> phases = nullptr) {
        if (!phases) phases = std::make_shared<PhaseList>();
        return audio::final_repass_progress::with_progress(phases, [&] {
            return run_for_session(id, buffers, db, test::test_data_dir() / "wespeaker-resnet34.onnx", services());
        });
    }
};

TEST_F(DriverTest, TerminalSlicesAreDecodedAloneUnlessShortOrSilent) {
    struct Case {
        double secs;
        float amplitude;
        std::vector<std::size_t> decoded_samples;   // the whole decode first
        std::vector<std::string> skipped;
    };
    // A recording of under 24 s is its own first slice: the whole decode is taken for it.
    const std::vector<Case> cases = {
        {30.0, 0.1f, {480000, 384000, 192000}, {}},
        {20.0, 0.1f, {320000, 192000}, {}},
        {10.0, 0.1f, {160000}, {}},
        // 2.5 s: the one slice is too short to decode, and says nothing.
        {2.5, 0.1f, {40000}, {}},
        {20.0, 0.002f, {320000}, {"start=0.00 dur=20.00 rms=0.0014", "start=8.00 dur=12.00 rms=0.0014"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        fresh_session();
        engine_state = {};
        test::LogCapture log(true);
        record(tone(c.secs, c.amplitude));
        add_row("system", 1, 0.0, c.secs - 0.5);
        auto result = run();
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(engine_state.sample_counts, c.decoded_samples);
        std::vector<std::string> skipped;
        for (auto line : log.lines_starting("[full-decode-reconcile] terminal focus skipped "))
            skipped.push_back(line.substr(47, line.find(" session=") - 47));
        EXPECT_EQ(skipped, c.skipped);
    }
}

// The whole recording's decode is one call of many minutes on a CPU: at each window it tells the
// supervisor it works on (the phase stays) and the page how far it is. The time left counts
// every window still to decode, the slices after the whole decode too, at the cost a window has
// taken so far; the page hears that the speakers are assigned only once no decode is left.
TEST_F(DriverTest, TheDecodesReportWhatIsLeftAndKeepTheHeartbeat) {
    record(tone(90.0, 0.1f));
    add_row("system", 1, 1.0, 89.0);
    engine_state.windows = {0, 33, 66};
    engine_state.window_ms = 10000.0;
    auto phases = std::make_shared<PhaseList>();
    auto result = run(phases);
    ASSERT_TRUE(result) << result.error().message();

    std::vector<RepassStage> stages;
    for (const auto& p : page_progress) {
        EXPECT_EQ(p.audio_s, 90.0);
        stages.push_back(p.stage);
    }
    EXPECT_EQ(stages, (std::vector<RepassStage>{RepassStage::Whole, RepassStage::Whole, RepassStage::Whole,
                                                RepassStage::Whole, RepassStage::Slices, RepassStage::Slices,
                                                RepassStage::Slices, RepassStage::Labeling}));
    ASSERT_EQ(page_progress.size(), 8u);
    EXPECT_EQ(page_progress[0].decoded_s, 0.0);
    EXPECT_FALSE(page_progress[0].remaining_s) << "no estimate before a window is done";
    EXPECT_NEAR(page_progress[1].decoded_s, 29.7, 1e-9);
    // The whole decode done, the two terminal slices (from 66 s and from 78 s) are still left.
    EXPECT_EQ(page_progress[3].decoded_s, 90.0);
    EXPECT_GT(page_progress[3].remaining_s.value_or(0.0), 0.0);
    EXPECT_GT(page_progress[4].remaining_s.value_or(0.0), 0.0);
    EXPECT_EQ(page_progress[6].remaining_s, 0.0);
    EXPECT_FALSE(page_progress[7].remaining_s);
    // Every window of the whole decode and of each slice keeps the heartbeat.
    EXPECT_GE(phases->working, 9);
    EXPECT_EQ(std::count_if(phases->phases.begin(), phases->phases.end(),
                            [](const std::string& p) { return p.starts_with("full_decode_reconcile"); }),
              1);
}

// Until the whole decode is done, which slices it will leave is known only for the audio it has
// passed: the first time left counts a planned slice it passed by whether its words left sound
// there, and one still ahead by the sound they left so far. 90 s with live rows at 0-5, 30-35 and
// 80-89 s: the gaps' windows and the two last-seconds slices are planned; the first window (to
// 29.7 s, 10 s of which 4 s its encoder pass) passes the gap window 4-22 s. A window whose every
// attempt looped tells nothing of a slice's text, which ends with its audio: the slices are
// counted by their encoder passes.
TEST_F(DriverTest, TheFirstTimeLeftCountsTheSlicesTheWholeDecodeLeavesSoFar) {
    struct Case {
        const char* name;
        std::vector<transcription::DecodeWindow::Heard> first_window;
        int looped;
    };
    std::vector<transcription::DecodeWindow::Heard> words;
    for (double t = 0.0; t < 29.7; t += 1.0) words.push_back({.text = " word", .start_s = t, .end_s = t + 1.0});
    const std::vector<Case> cases = {{"its words over all it passed", words, 0},
                                     {"sound it left without words", {}, 0},
                                     {"sound it left without words, its text looped", {}, 1}};
    std::vector<double> first_left;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_session();
        engine_state = {};
        page_progress.clear();
        record(tone(90.0, 0.1f));
        for (const auto& [start, end] : {std::pair{0.0, 5.0}, {30.0, 35.0}, {80.0, 89.0}}) add_row("system", 1, start, end);
        engine_state.windows = {0, 33, 66};
        engine_state.window_ms = 10000.0;
        engine_state.window_encode_ms = 4000.0;
        engine_state.window_looped = c.looped;
        engine_state.window_heard = {c.first_window};
        auto result = run();
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_GE(page_progress.size(), 2u);
        ASSERT_TRUE(page_progress[1].remaining_s);
        first_left.push_back(*page_progress[1].remaining_s);
    }
    ASSERT_EQ(first_left.size(), 3u);
    // Two windows of 10 s are left of the whole decode (the last one's text a slice's); the
    // slices come on top or not.
    EXPECT_NEAR(first_left[0], 20.0, 1e-9);
    EXPECT_GT(first_left[1], 20.0);
    // Looped: the last window without its text, the slices without theirs.
    EXPECT_GT(first_left[2], 14.0);
    EXPECT_LT(first_left[2] - 14.0, (first_left[1] - 20.0) / 2.0);
}

// A quit asked while the whole recording is decoded ends that decode at its next window instead
// of after the last; the re-pass then stops at its next phase.
TEST_F(DriverTest, AStopDuringTheWholeDecodeEndsItAtTheNextWindow) {
    test::LogCapture log(true);
    record(tone(90.0, 0.1f));
    add_row("system", 1, 1.0, 89.0);
    engine_state.windows = {0, 33, 66};
    std::vector<int> reached;
    engine_state.between_windows = [&](int percent) {
        reached.push_back(percent);
        if (percent == 33) stop.request_stop();
    };
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "the final re-pass was stopped: the program is closing");
    EXPECT_EQ(reached, (std::vector<int>{0, 33}));
    EXPECT_EQ(engine_state.sample_counts, std::vector<std::size_t>{1440000}) << "no slice decoded after it";
    EXPECT_EQ(log.lines_starting("[full-decode-reconcile] skipped: full decode failed for ").size(), 1u);
    EXPECT_TRUE(clustered_rows.empty());
}

TEST_F(DriverTest, NothingCorrectedRunsNoCleanupAndReachesTheClustering) {
    test::LogCapture log(true);
    record(tone(20.0, 0.1f));
    add_row("microphone", 0, 0.0, 5.0);
    add_row("system", 1, 5.0, 19.0);
    auto phases = std::make_shared<PhaseList>();
    auto result = run(phases);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->k_clusters, 2u);
    EXPECT_EQ(clustered_rows, std::vector<std::size_t>{1});
    EXPECT_EQ(phases->phases, (std::vector<std::string>{"snapshot_wait", "transcript_horizon_wait audio=20.0s",
                                                        "pre_hac_atomize rows=1", "full_decode_reconcile rows=1",
                                                        "post_full_decode_cleanup corrections=0",
                                                        "embedding_model_load rows=1", "final_cluster_start rows=1"}));
    EXPECT_TRUE(log.contains(fmt::format("[full-decode-reconcile] decoded_segments=0 gap_lattice_segments=0 "
                                         "patches_applied=0 gap_spans_inserted=0 rows_seen=1 session={}",
                                         id.substr(0, 8))));
    EXPECT_TRUE(log.lines_starting("[final-repass] post-").empty());
    EXPECT_TRUE(log.lines_starting("[full-decode-reconcile] post-cleanup").empty());
}

// The whole decode finishes a sentence a live row cut short: the row is patched, and the
// clean-ups and the second coverage pass run before the clustering.
TEST_F(DriverTest, ACorrectedTranscriptIsCleanedUpBeforeClustering) {
    test::LogCapture log(true);
    stage_sentence_cut_short();
    if (HasFatalFailure()) return;
    auto phases = std::make_shared<PhaseList>();
    auto result = run(phases);
    ASSERT_TRUE(result) << result.error().message();

    const auto rows = db::get_segments(db, id).value();
    std::vector<std::string> texts;
    for (const auto& r : rows) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Good morning all.", "We should plan it today and then.", "Bye now."}));
    EXPECT_EQ(db::get_segment_tokens(db, id, rows[1].id).value().front().source, "full_decode_reconcile");
    EXPECT_EQ(clustered_rows, std::vector<std::size_t>{3});
    EXPECT_NE(std::ranges::find(phases->phases, "post_full_decode_cleanup corrections=1"), phases->phases.end());
    EXPECT_EQ(log.lines_starting("[full-decode-reconcile] decoded_segments=1 ").size(), 1u);
    // The long gap before the last row is decoded again after the clean-ups.
    EXPECT_FALSE(log.lines_starting("[full-decode-reconcile] coverage focus candidates=").empty());
}

// The coverage pass after the clean-ups decodes a window again only when the first pass's decode
// of it drew on chance (its text read badly at temperature 0 and was sampled): otherwise the
// same samples decode to the same text on any state, and the first decode is taken.
TEST_F(DriverTest, TheSecondCoveragePassDecodesAgainOnlyWhatChanceDecided) {
    struct Case {
        const char* name;
        int attempts;
        std::vector<std::size_t> decoded_samples;   // whole, terminal slices, coverage windows
    };
    // 22 s: the first slice is the whole recording; the gap after the patched row (5.1-20 s) is
    // one window, 4.1-21 s.
    const std::vector<Case> cases = {
        {"decoded at temperature 0", 1, {352000, 192000, 270400}},
        {"sampled", 2, {352000, 352000, 192000, 270400, 270400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_session();
        engine_state = {};
        engine_state.windows = {0};
        engine_state.window_attempts = c.attempts;
        test::LogCapture log(true);
        stage_sentence_cut_short();
        if (HasFatalFailure()) return;
        auto result = run();
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(engine_state.sample_counts, c.decoded_samples);
        EXPECT_EQ(log.lines_starting("[full-decode-reconcile] coverage focus decoded gap=5.10-20.00 start=4.10 ").size(),
                  2u);
    }
}

// Long audible gaps between rows are decoded again in windows of their own, beside the whole
// decode and the terminal slices; short gaps are not. Rows that stop short of the audio's end
// hold the re-pass up for 30 s at most.
TEST_F(DriverTest, LongAudibleGapsAreDecodedInWindowsOfTheirOwn) {
    struct Case {
        const char* name;
        double audio_secs;
        std::vector<std::pair<double, double>> rows;
        std::vector<std::size_t> decoded_samples;   // whole, terminal slices, coverage windows
        std::size_t candidates;
        bool waited;
    };
    const std::vector<Case> cases = {
        {"1.9 s gap", 20.0, {{0, 10}, {11.9, 20}}, {320000, 192000}, 0, false},
        // Gap 10-50: windows 9-27, 25-43 and 41-51; terminal slices from 46 s and 58 s.
        {"40 s gap", 70.0, {{0, 10}, {50, 60}}, {1120000, 384000, 192000, 288000, 288000, 160000}, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_session();
        engine_state = {};
        test::LogCapture log(true);
        record(tone(c.audio_secs, 0.1f));
        for (const auto& [start, end] : c.rows) add_row("system", 1, start, end);
        auto result = run();
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(engine_state.sample_counts, c.decoded_samples);
        EXPECT_EQ(log.lines_starting(fmt::format("[full-decode-reconcile] coverage focus candidates={} ", c.candidates))
                      .size(),
                  c.candidates > 0 ? 1u : 0u);
        EXPECT_EQ(log.lines_starting("[final-repass] transcript horizon wait timed out after 30000ms: rows=2 ").size(),
                  c.waited ? 1u : 0u);
        EXPECT_EQ(clustered_rows.back(), 2u);   // the re-pass went on to the clustering
    }
}

// A sentence the whole decode heard between two rows becomes a pending row of its own, which
// the clustering then gets with the others.
TEST_F(DriverTest, ASentenceNoRowHoldsIsStoredAsAPendingRow) {
    test::LogCapture log(true);
    const auto audio = tone(22.0, 0.1f);
    record(audio);
    std::vector<std::int64_t> ids;
    std::int32_t seq = 0;
    for (const auto& [text, start, end] : {std::tuple{"Good morning all.", 0.0, 1.5}, std::tuple{"Bye now.", 20.0, 21.0}})
        ids.push_back(db::insert_segment(db, {.session_id = id, .sequence_number = ++seq, .speaker = "Speaker 1",
                                              .speaker_index = 1, .text = text, .start_time = start, .end_time = end,
                                              .audio_source = "system"})
                          .value());
    engine_state.generate = [n = audio.size()](std::span<const float> samples) {
        std::vector<test::ScriptedSegment> out;
        if (samples.size() != n) return out;
        test::ScriptedSegment seg{.text = " We should plan it today.", .t0 = 300, .t1 = 450};
        std::int64_t t = 300;
        for (const char* word : {" We", " should", " plan", " it", " today."}) {
            seg.tokens.push_back({.text = word, .t0 = t, .t1 = t + 30});
            t += 30;
        }
        out.push_back(seg);
        return out;
    };
    auto phases = std::make_shared<PhaseList>();
    auto result = run(phases);
    ASSERT_TRUE(result) << result.error().message();

    const auto rows = db::get_segments(db, id).value();
    ASSERT_EQ(rows.size(), 3u);
    const auto& gap = rows[1];
    EXPECT_EQ(gap.text, "We should plan it today.");
    EXPECT_EQ(gap.speaker, "(pending)");
    EXPECT_EQ(gap.speaker_index, -1);
    EXPECT_EQ(gap.span_status, "clean");
    EXPECT_EQ(gap.span_boundary_source, "full_decode_gap");
    EXPECT_EQ(gap.speaker_identity_status, "pending");   // what the store keeps for index -1
    EXPECT_EQ(gap.span_evidence_json, fmt::format(R"({{"left_row_id":{},"right_row_id":{}}})", ids[0], ids[1]));
    const auto tokens = db::get_segment_tokens(db, id, gap.id).value();
    ASSERT_EQ(tokens.size(), 5u);
    EXPECT_EQ(tokens[0].source, "full_decode_gap_span");
    EXPECT_EQ(clustered_rows, std::vector<std::size_t>{3});
    EXPECT_NE(std::ranges::find(phases->phases, "post_full_decode_cleanup corrections=1"), phases->phases.end());
    // The first terminal slice is the whole 22 s and hears the sentence again: no second row.
    EXPECT_EQ(log.lines_starting("[full-decode-reconcile] decoded_segments=1 gap_lattice_segments=2 patches_applied=0 "
                                 "gap_spans_inserted=1 rows_seen=2 ")
                  .size(),
              1u);
}

// One scripted sentence of words 0.3 s apart from `t0` (10 ms units), for a decode of exactly
// `n` samples; nothing for any other decode.
std::function<std::vector<test::ScriptedSegment>(std::span<const float>)> sentence_for(
    std::size_t n, std::vector<std::pair<std::int64_t, std::vector<const char*>>> sentences) {
    return [n, sentences](std::span<const float> samples) {
        std::vector<test::ScriptedSegment> out;
        if (samples.size() != n) return out;
        for (const auto& [t0, words] : sentences) {
            test::ScriptedSegment seg{.t0 = t0};
            std::int64_t t = t0;
            for (const char* w : words) {
                seg.text += w;
                seg.tokens.push_back({.text = w, .t0 = t, .t1 = t + 30});
                t += 30;
            }
            seg.t1 = t;
            out.push_back(seg);
        }
        return out;
    };
}

// A slow machine or a short meeting may commit no live row, or one: the decode after the meeting
// is then the transcript, its sentences stored as pending rows and handed to the clustering.
TEST_F(DriverTest, WithoutLiveRowsTheWholeDecodeIsTheTranscript) {
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> live;   // system rows before the re-pass
        std::vector<std::string> stored;                // the pending rows it adds, in order
    };
    const std::vector<Case> cases = {
        {"no live row", {}, {"Good morning all.", "We should plan it today."}},
        {"one live row over the first sentence", {{0.0, 1.6}}, {"We should plan it today."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_session();
        engine_state = {};
        clustered_rows.clear();
        const auto audio = tone(40.0, 0.1f);   // the terminal slices are shorter than the whole
        record(audio);
        for (const auto& [a, b] : c.live) add_row("system", 1, a, b);
        engine_state.generate = sentence_for(audio.size(), {{10, {" Good", " morning", " all."}},
                                                            {300, {" We", " should", " plan", " it", " today."}}});
        auto result = run();
        ASSERT_TRUE(result) << result.error().message();

        std::vector<std::string> stored;
        const auto rows = db::get_segments(db, id).value();
        for (const auto& r : rows) {
            if (r.speaker_index != -1) continue;
            stored.push_back(r.text);
            EXPECT_EQ(r.audio_source, "system");
            EXPECT_EQ(r.speaker, "(pending)");
            EXPECT_EQ(r.speaker_identity_status, "pending");
            const auto tokens = db::get_segment_tokens(db, id, r.id).value();
            ASSERT_FALSE(tokens.empty());
            EXPECT_EQ(tokens[0].source, "full_decode_uncovered");
        }
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(clustered_rows, std::vector<std::size_t>{c.live.size() + c.stored.size()});
    }
}

// A decode can end a segment past the audio it was given (whisper pads every window to 30 s);
// rows stored from the whole decode, the last seconds' and the microphone's end with their
// audio, and a segment wholly past it is no row at all.
TEST_F(DriverTest, DecodedRowsEndWithTheAudioTheyCameFrom) {
    const auto audio = tone(3.0, 0.1f);
    ASSERT_TRUE(buffers.start_session(id));
    ASSERT_TRUE(buffers.save_chunk(audio, 0.0));
    ASSERT_TRUE(buffers.save_chunk(audio, 0.0, transcription::BufferLane::Microphone));
    ASSERT_TRUE(buffers.mark_session_complete(id, 3.0));
    engine_state.generate = [n = audio.size()](std::span<const float> samples) {
        std::vector<test::ScriptedSegment> out;
        if (samples.size() != n) return out;
        out.push_back({.text = " We met on Monday.", .t0 = 40, .t1 = 1030,
                       .tokens = {{.text = " We", .t0 = 40, .t1 = 90}, {.text = " met", .t0 = 90, .t1 = 400},
                                  {.text = " on Monday.", .t0 = 400, .t1 = 1030}}});
        out.push_back({.text = " Nothing was said here.", .t0 = 500, .t1 = 900,
                       .tokens = {{.text = " Nothing was said here.", .t0 = 500, .t1 = 900}}});
        return out;
    };
    auto result = run();
    ASSERT_TRUE(result) << result.error().message();

    const auto rows = db::get_segments(db, id).value();
    std::set<std::string> lanes;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.audio_source + " " + r.text);
        lanes.insert(r.audio_source);
        EXPECT_NE(r.text, "Nothing was said here.");
        EXPECT_NEAR(r.start_time_seconds, 0.4, 1e-6);
        EXPECT_LE(r.end_time_seconds, 3.0);
        // Named: a range-for over `.value()` of the returned result reads it after it is gone.
        const auto tokens = db::get_segment_tokens(db, id, r.id).value();
        for (const auto& t : tokens) EXPECT_LE(t.t_end, 3.0) << t.token_text;
    }
    EXPECT_EQ(lanes, (std::set<std::string>{"microphone", "system"}));
}

// The microphone's copy on disk is decoded where no row of the user's holds its audio: the
// stretch the live lane skipped becomes the user's row; what a live row holds and silence are
// not decoded again.
TEST_F(DriverTest, TheMicrophoneStretchNoLiveRowHoldsBecomesTheUsersRow) {
    test::LogCapture log(true);
    const auto system = tone(40.0, 0.1f);
    std::vector<float> mic = tone(30.0, 0.1f);
    mic.resize(40 * 16000, 0.0f);   // the last 10 s silent
    ASSERT_TRUE(buffers.start_session(id));
    ASSERT_TRUE(buffers.save_chunk(system, 0.0));
    ASSERT_TRUE(buffers.save_chunk(mic, 0.0, transcription::BufferLane::Microphone));
    ASSERT_TRUE(buffers.mark_session_complete(id, 40.0));
    add_row("system", 1, 0.0, 39.5);
    add_row("microphone", 0, 0.0, 10.0);
    // The one window: 10.5 s (the live row's end and its margin) to 38.5 s; the rest is silent.
    const std::size_t window = 28 * 16000;
    engine_state.generate = sentence_for(window, {{100, {" I", " will", " send", " the", " notes."}}});
    auto phases = std::make_shared<PhaseList>();
    auto result = run(phases);
    ASSERT_TRUE(result) << result.error().message();

    EXPECT_EQ(std::ranges::count(engine_state.sample_counts, window), 1);
    std::vector<db::TranscriptSegment> users;
    const auto rows = db::get_segments(db, id).value();
    for (const auto& r : rows)
        if (r.audio_source == "microphone") users.push_back(r);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[1].text, "I will send the notes.");
    EXPECT_EQ(users[1].speaker, "You");
    EXPECT_EQ(users[1].speaker_index, 0);
    EXPECT_NEAR(users[1].start_time_seconds, 11.5, 1e-6);
    EXPECT_NEAR(users[1].end_time_seconds, 13.0, 1e-6);
    EXPECT_EQ(clustered_rows, std::vector<std::size_t>{1}) << "the user's rows are not clustered";
    EXPECT_NE(std::ranges::find(phases->phases, "microphone_decode audio=40.0s"), phases->phases.end());
    EXPECT_TRUE(log.contains("[full-decode-reconcile] microphone rows inserted=1 session=" + id.substr(0, 8)));
}

// With both lanes the re-pass decodes two recordings: the time left counts the microphone's
// windows from the whole decode's first window on, and the page hears of the microphone's stage
// before the speakers are assigned.
TEST_F(DriverTest, TheTimeLeftCoversTheMicrophoneRecordingAndNamesItsStage) {
    test::LogCapture log(true);
    const auto system = tone(40.0, 0.1f);
    std::vector<float> mic = tone(70.0, 0.1f);
    ASSERT_TRUE(buffers.start_session(id));
    ASSERT_TRUE(buffers.save_chunk(system, 0.0));
    ASSERT_TRUE(buffers.save_chunk(mic, 0.0, transcription::BufferLane::Microphone));
    ASSERT_TRUE(buffers.mark_session_complete(id, 40.0));
    add_row("system", 1, 0.0, 39.5);
    add_row("microphone", 0, 0.0, 10.0);
    // Every decode one window of 10 s: the whole recording's, two terminal slices, and the
    // microphone's 10.5-70 s in three windows.
    engine_state.windows = {0};
    engine_state.window_ms = 10000.0;
    auto result = run();
    ASSERT_TRUE(result) << result.error().message();

    std::vector<RepassStage> stages;
    for (const auto& p : page_progress)
        if (stages.empty() || stages.back() != p.stage) stages.push_back(p.stage);
    EXPECT_EQ(stages, (std::vector<RepassStage>{RepassStage::Whole, RepassStage::Slices, RepassStage::Microphone,
                                                RepassStage::Labeling}));
    // The slices done (36 s of audio in 20 s), the microphone's three windows (10.5-38.5 s,
    // 37.5-65.5 s and 64.5-70 s) are left at the cost the slices had for their audio.
    const auto last_of = [&](RepassStage stage) {
        std::optional<double> left;
        for (const auto& p : page_progress)
            if (p.stage == stage) left = p.remaining_s;
        return left;
    };
    EXPECT_NEAR(last_of(RepassStage::Slices).value_or(0.0), 20.0 / 36.0 * 61.5, 1e-9);
    EXPECT_EQ(last_of(RepassStage::Microphone), 0.0);
    const auto done = log.lines_starting("[full-decode-reconcile] decodes done: ");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].contains("slices=2 reused=0 slices_time=20.0s microphone=3 microphone_time=30.0s")) << done[0];
}

// The whole decode of 40 s in four sentences of 10 s, each also a live row; the rows leave
// 19-22 s open, an audible gap. A slice is decoded only where the whole decode left sound without
// words: then each is paid by its length, a context of its audio and the second after it.
TEST_F(DriverTest, OnlyAudioTheWholeDecodeLeftIsDecodedAgainAndAtItsLength) {
    const std::vector<std::tuple<double, double, std::string>> sentences = {
        {0, 10, "we looked at the numbers"}, {10, 20, "the costs went up again"},
        {20, 30, "so we cut the travel"}, {30, 40, "and kept the rest as it was"}};
    struct Case {
        const char* name;
        std::set<std::size_t> dropped;   // sentences the whole decode lacks
        std::vector<std::size_t> decoded_samples;
        std::vector<int> contexts;
        std::size_t held;   // "held by the whole decode" lines
    };
    const std::vector<Case> cases = {
        {"all of it decoded whole", {}, {640000}, {0}, 3},
        // 20-30 s without text: the first terminal slice (16-40 s) and the gap's window (18-23 s)
        // hold it; the second slice (28-40 s) has 2 s of it.
        {"20-30 s dropped", {2}, {640000, 384000, 192000, 80000}, {0, 1250, 650, 300}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_session();
        engine_state = {};
        test::LogCapture log(true);
        const auto audio = tone(40.0, 0.1f);
        record(audio);
        const std::vector<std::pair<double, double>> row_times = {{0, 10}, {10, 19}, {22, 30}, {30, 40}};
        for (std::size_t i = 0; i < sentences.size(); ++i)
            ASSERT_TRUE(db::insert_segment(db, {.session_id = id, .sequence_number = ++sequence, .speaker = "Speaker 1",
                                                .speaker_index = 1, .text = std::get<2>(sentences[i]),
                                                .start_time = row_times[i].first, .end_time = row_times[i].second,
                                                .audio_source = "system"}));
        engine_state.generate = [&, n = audio.size()](std::span<const float> samples) {
            std::vector<test::ScriptedSegment> out;
            if (samples.size() != n) return out;
            for (std::size_t i = 0; i < sentences.size(); ++i) {
                if (c.dropped.contains(i)) continue;
                const auto& [start, end, text] = sentences[i];
                test::ScriptedSegment seg{.text = " " + text, .t0 = std::llround(start * 100), .t1 = std::llround(end * 100)};
                const auto words = split_unicode_whitespace(text);
                const std::int64_t step = (seg.t1 - seg.t0) / static_cast<std::int64_t>(words.size());
                for (std::size_t w = 0; w < words.size(); ++w)
                    seg.tokens.push_back({.text = " " + std::string(words[w]),
                                          .t0 = seg.t0 + step * static_cast<std::int64_t>(w),
                                          .t1 = seg.t0 + step * static_cast<std::int64_t>(w + 1)});
                out.push_back(seg);
            }
            return out;
        };
        auto result = run();
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(engine_state.sample_counts, c.decoded_samples);
        std::vector<int> contexts;
        for (const auto& call : engine_state.calls) contexts.push_back(call.audio_ctx);
        EXPECT_EQ(contexts, c.contexts);
        EXPECT_EQ(log.lines_starting("[full-decode-reconcile] terminal focus held by the whole decode ").size() +
                      log.lines_starting("[full-decode-reconcile] coverage focus held by the whole decode ").size(),
                  c.held);
    }
}

// The re-pass's decodes give way while the user waits for the model (a meeting's notes after End,
// a question): whisper asks before each encoder pass and decoder step.
TEST_F(DriverTest, TheDecodesGiveWayToModelWorkTheUserWaitsFor) {
    test::reset_lanes();
    record(tone(20.0, 0.1f));
    add_row("system", 1, 0.0, 19.5);
    auto result = run();
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_FALSE(engine_state.calls.empty());
    for (const auto& call : engine_state.calls) {
        ASSERT_TRUE(call.should_hold);
        EXPECT_FALSE(call.should_hold());
        {
            const llm::UserTurn notes("test");
            EXPECT_TRUE(call.should_hold());
        }
        EXPECT_FALSE(call.should_hold());
    }
}

TEST(MicrophoneWindows, CoverWhatNoUserRowHoldsAndIsNotSilent) {
    const auto row = [](double a, double b, const char* source = "microphone") {
        db::TranscriptSegment r;
        r.audio_source = source;
        r.start_time_seconds = a;
        r.end_time_seconds = b;
        return r;
    };
    struct Case {
        const char* what;
        std::vector<float> audio;
        std::vector<db::TranscriptSegment> rows;
        std::vector<MicrophoneWindow> windows;
    };
    std::vector<float> loud_then_quiet = tone(5.0, 0.1f);
    loud_then_quiet.resize(65 * 16000, 0.0f);
    const std::vector<Case> cases = {
        {"no rows: the whole audio in overlapping pieces", tone(60.0, 0.1f), {}, {{0, 28}, {27, 55}, {54, 60}}},
        {"a row covers all", tone(10.0, 0.1f), {row(0.4, 9.6)}, {}},
        {"the system lane's rows do not count", tone(10.0, 0.1f), {row(0.0, 10.0, "system")}, {{0, 10}}},
        {"a gap under a second between rows", tone(10.0, 0.1f), {row(0.0, 4.6), row(5.4, 10.0)}, {}},
        {"the gap between two rows, margins kept", tone(20.0, 0.1f), {row(0.0, 4.5), row(9.5, 20.0)}, {{5, 9}}},
        {"silent pieces are left out", loud_then_quiet, {}, {{0, 28}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(microphone_uncovered_windows(c.audio, c.rows), c.windows);
    }
}

// The pass ends by the rows the session has after its decodes: none is an error, the user's
// rows alone are a finished transcript with nothing to cluster.
TEST_F(DriverTest, TheEndFollowsTheRowsLeftAfterTheDecode) {
    {
        SCOPED_TRACE("no audio");
        add_row("system", 1, 0.0, 5.0);
        auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "no audio buffer for session " + id + " — final re-pass skipped");
    }
    {
        SCOPED_TRACE("no row before or after");
        fresh_session();
        record(tone(10.0, 0.1f));
        auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "session " + id + " has no segments — final re-pass skipped");
        // The system audio is decoded all the same: without live rows it is the only transcript.
        EXPECT_FALSE(engine_state.sample_counts.empty());
    }
    {
        SCOPED_TRACE("microphone only");
        fresh_session();
        engine_state = {};
        clustered_rows.clear();
        test::LogCapture log(true);
        record(tone(10.0, 0.1f));
        add_row("microphone", 0, 0.0, 9.5);
        auto result = run();
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->k_clusters, 0u);
        EXPECT_TRUE(result->final_labels.empty());
        EXPECT_TRUE(clustered_rows.empty());
        EXPECT_FALSE(engine_state.sample_counts.empty());
        EXPECT_TRUE(log.contains("[final-repass] session " + id.substr(0, 8) +
                                 " has no system rows to cluster; its rows stand as they are (rows=1)"));
    }
}

// A meeting whose system capture failed has only its microphone's copy: that is decoded into
// the user's rows, not given up as a meeting without audio.
TEST_F(DriverTest, WithoutSystemAudioTheMicrophonesCopyIsDecoded) {
    test::LogCapture log(true);
    const std::vector<float> mic = tone(20.0, 0.1f);
    ASSERT_TRUE(buffers.start_session(id));
    ASSERT_TRUE(buffers.save_chunk(mic, 0.0, transcription::BufferLane::Microphone));
    ASSERT_TRUE(buffers.mark_session_complete(id, 0.0));
    engine_state.generate = sentence_for(mic.size(), {{100, {" I", " will", " send", " the", " notes."}}});
    auto result = run();
    ASSERT_TRUE(result) << result.error().message();

    const auto rows = db::get_segments(db, id).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].audio_source, "microphone");
    EXPECT_EQ(rows[0].text, "I will send the notes.");
    EXPECT_TRUE(clustered_rows.empty());
    EXPECT_TRUE(log.contains(fmt::format("[final-repass] session {} has no system audio; its microphone's 20.0s are "
                                         "decoded alone",
                                         id.substr(0, 8))));

    // With neither lane kept, there is nothing to decode.
    fresh_session();
    ASSERT_TRUE(buffers.start_session(id));
    ASSERT_TRUE(buffers.mark_session_complete(id, 0.0));
    auto none = run();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), fmt::format("no audio buffer for session {} — final re-pass skipped", id));
}

// Without a speaker model the decodes all run and only the labelling waits; a later pass with
// the model labels without decoding again.
TEST_F(DriverTest, WithoutASpeakerModelOnlyTheLabelsWait) {
    test::LogCapture log(true);
    stage_sentence_cut_short();
    auto decoding = services();
    auto waited = audio::final_repass_progress::with_progress(
        std::make_shared<PhaseList>(), [&] { return run_for_session(id, buffers, db, {}, decoding); });
    ASSERT_TRUE(waited) << waited.error().message();
    EXPECT_TRUE(waited->labels_wait);
    EXPECT_TRUE(clustered_rows.empty());
    EXPECT_FALSE(engine_state.sample_counts.empty()) << "the recording was decoded";
    const auto texts = test::texts(db, "SELECT text FROM segments ORDER BY start_time");
    EXPECT_NE(std::ranges::find(texts, "We should plan it today and then."), texts.end());
    EXPECT_TRUE(log.contains(fmt::format("[final-repass] session {} has no speaker model to label its 3 system rows "
                                         "with; the labels wait for one",
                                         id.substr(0, 8))));

    engine_state.sample_counts.clear();
    auto labelling = services();
    labelling.labels_only = true;
    auto labelled = audio::final_repass_progress::with_progress(std::make_shared<PhaseList>(), [&] {
        return run_for_session(id, buffers, db, test::test_data_dir() / "wespeaker-resnet34.onnx", labelling);
    });
    ASSERT_TRUE(labelled) << labelled.error().message();
    EXPECT_FALSE(labelled->labels_wait);
    EXPECT_EQ(clustered_rows.size(), 1u);
    EXPECT_TRUE(engine_state.sample_counts.empty()) << "nothing was decoded again";
}

TEST_F(DriverTest, WithoutAClusteringTheRepassSaysSo) {
    record(tone(10.0, 0.1f));
    add_row("system", 1, 0.0, 9.5);
    auto s = services();
    s.cluster = nullptr;
    auto result = run_for_session(id, buffers, db, test::test_data_dir() / "wespeaker-resnet34.onnx", s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "final re-clustering is not available in this build");
}

}  // namespace session_driver_test
}  // namespace qv::repass
