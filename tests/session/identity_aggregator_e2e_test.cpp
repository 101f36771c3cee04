// The identity aggregator end to end: session start's aggregator step with the PLDA pair in
// <app data>/models, the real diarization thread over the two-voice conversation with both
// aggregator taps, and loop turns every 0.5 s of session time that feed the aggregator what the
// thread produced by then (change points, archive audio, closed utterances), tick it, apply its
// tap to a real SQLite file, and commit the truth's words as pending system rows with their
// turn cues, as the scripted recogniser would say them. The page's events go out on the real
// bridge and are read back from its event stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/sessions.h"
#include "diarization/identity/wave11/wave11_diarizer.h"
#include "diarization/oracle.h"
#include "diarization/live/identity_aggregator.h"
#include "diarization/streaming/diarization_thread.h"
#include "session/decode_lanes.h"
#include "session/conversation_run.h"
#include "session/live_commit_step.h"
#include "session/session_fixture.h"
#include "shell/bridge.h"
#include "support/bridge_client.h"
#include "support/diarization_score.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
namespace diar = diarization;
using namespace std::chrono_literals;

constexpr double kRate = 16000.0;
constexpr double kTurnS = 0.5;
// A row is committed this long after its turn ends, as a decode lane lags the audio.
constexpr double kCommitLagS = 1.0;

class BridgeEvents final : public EventSink {
public:
    explicit BridgeEvents(shell::Bridge& bridge) : bridge_(bridge) {}
    void deliver(std::string_view event, std::string_view payload_json) override { bridge_.emit(event, payload_json); }

private:
    shell::Bridge& bridge_;
};

struct AggregatorEndToEnd : ::testing::Test {
    test::TempDir dir{"aggregator-e2e"};
    std::unique_ptr<shell::Bridge> bridge;
    std::unique_ptr<BridgeEvents> events;
    std::unique_ptr<test::EventReader> page;
    test::LogCapture logs{true};
    std::unique_ptr<AppState> state;
    std::string sid = new_uuid_v4();

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(test::require_conversation_files());
        fs::create_directories(dir / "models");
        fs::copy_file(test::voices_xvec_transform(), dir / "models" / "xvec_transform.npz");
        fs::copy_file(test::voices_plda(), dir / "models" / "plda.npz");
        auto started = shell::Bridge::start({});
        ASSERT_TRUE(started) << started.error().describe();
        bridge = std::move(*started);
        events = std::make_unique<BridgeEvents>(*bridge);
        page = std::make_unique<test::EventReader>(bridge->port(), bridge->add_window("main"));
        ASSERT_TRUE(test::wait_until([&] { return bridge->stream_count("main") == 1; }));
        // The program's default switches, the token feature rows and boundary detectors included.
        // Their rows once cut a turn at every word that starts in the pause before it (silence
        // reads as a change of speaker), and the pending halves took the wrong voice: 79 % of
        // the labelled time right instead of 94 % without them.
        state = test::make_session_state(dir.path(), *events);
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        state->current_session_id.set(sid);
        diar::oracle::begin_session(sid);
    }
    void TearDown() override {
        diar::oracle::end_session();
        state.reset();
        page.reset();
        if (bridge) bridge->stop();
    }

    // One pending system row per truth turn, formed and committed with the turn's cues.
    void commit_turn(const std::vector<float>& pcm, const test::SpeakerTurn& turn, CommitStepState& step,
                     diarization::DiarizeHistory& history) {
        const auto block = test::spoken_turn_block(*state, pcm, turn);
        if (block) test::commit_system_block(*state, events.get(), sid, *block, step, history);
    }

    // The speaker indices of the "segment:update" events read from the bridge's event stream.
    std::set<std::int64_t> page_update_indices() const {
        std::set<std::int64_t> out;
        std::istringstream lines(page->text());
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("data: ")) continue;
            const auto event = nlohmann::json::parse(line.substr(6), nullptr, false);
            if (event.is_discarded() || event.value("event", "") != "segment:update") continue;
            out.insert(event["payload"].value("speaker_index", std::int64_t{0}));
        }
        return out;
    }

    double pending_row_seconds() {
        const auto total = test::texts(state->db, fmt::format("SELECT COALESCE(SUM(end_time - start_time), 0) "
                                                               "FROM segments WHERE session_id = '{}' AND "
                                                               "audio_source = 'system' AND speaker_index < 1",
                                                               sid));
        return total.empty() ? 0.0 : std::stod(total[0]);
    }
};

TEST_F(AggregatorEndToEnd, TheConversationFormsTwoClustersAndTheRowsTakeThem) {
    const auto pcm = test::read_wav_pcm16(test::conversation_wav());
    ASSERT_FALSE(pcm.empty());
    const auto truth = test::read_speaker_turns(test::conversation_truth());
    ASSERT_TRUE(truth) << truth.error().message();

    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    ASSERT_TRUE(logs.contains("[wave11] PLDA normalizer wired — whitened-space active"));
    test::ThreadOutput out;
    ASSERT_NO_FATAL_FAILURE(test::run_diarization_over(*state, dir.path(), sid, pcm, true, out));
    ASSERT_FALSE(out.utterances.empty());

    diarization::DiarizeHistory history;
    CommitStepState step;
    step.record_turn_signal = aggregator_turn_signal_recorder(state->speaker_identity);
    auto [audio_tx, audio_rx] = make_channel<diar::AudioTapChunk>();
    auto [utter_tx, utter_rx] = make_channel<diar::IdentityTapItem>();
    std::size_t next_audio = 0, next_utterance = 0, next_change = 0, next_turn = 0;
    const double end_s = static_cast<double>(pcm.size()) / kRate + kCommitLagS + kTurnS;
    for (double now = kTurnS; now <= end_s; now += kTurnS) {
        drain_event_tap(state->speaker_identity, state->speaker_registry, state->current_session_id.get(), history);
        std::vector<diar::ChangePoint> points;
        while (next_change < out.change_points.size() && out.change_points[next_change].t <= now)
            points.push_back(out.change_points[next_change++]);
        record_change_signals(state->speaker_identity, points);
        while (next_audio < out.audio.size() && out.audio[next_audio].end_s <= now)
            ASSERT_TRUE(audio_tx.send(out.audio[next_audio++]));
        ingest_archive_audio(state->speaker_identity, audio_rx);
        while (next_utterance < out.utterances.size() && out.utterances[next_utterance].event.end <= now)
            ASSERT_TRUE(utter_tx.send(out.utterances[next_utterance++]));
        ingest_utterances(state->speaker_identity, state->speaker_registry, state->current_session_id.get(), utter_rx,
                          history);
        tick_identity_aggregator(state->speaker_identity, now);
        while (next_turn < truth->size() && (*truth)[next_turn].end + kCommitLagS <= now)
            commit_turn(pcm, (*truth)[next_turn++], step, history);
    }
    // The fold thread feeds the tap; its last events get a moment to arrive.
    std::this_thread::sleep_for(300ms);
    drain_event_tap(state->speaker_identity, state->speaker_registry, state->current_session_id.get(), history);
    end_identity_aggregator(state->speaker_identity);

    // Two clusters, and both reached the page as row updates.
    EXPECT_EQ(logs.lines_starting("[wave11] session end — clusters=2 ").size(), 1u)
        << ::testing::PrintToString(logs.lines_starting("[wave11] session end"));
    std::set<std::int64_t> updated;
    ASSERT_TRUE(test::wait_until([&] {
        updated = page_update_indices();
        return updated.size() >= 2;
    }));
    EXPECT_EQ(updated, (std::set<std::int64_t>{1, 2})) << "speaker indices of \"segment:update\" on the bridge";

    std::vector<test::SpeakerTurn> rows;
    ASSERT_NO_FATAL_FAILURE(test::read_labelled_system_rows(state->db, sid, rows));
    std::set<std::string> indices;
    for (const auto& r : rows) indices.insert(r.speaker);
    EXPECT_EQ(indices, (std::set<std::string>{"1", "2"})) << "speaker indices on rows";

    // Scored over the labelled rows' time: pending time is neither right nor wrong here.
    const auto score = test::diarization_error_rate(*truth, rows);
    const double labelled = score.scored_s - score.missed_s;
    const double pending = pending_row_seconds();
    RecordProperty("right_voice_share", std::to_string((labelled - score.confusion_s) / labelled));
    RecordProperty("pending_row_s_at_stop", std::to_string(pending));
    EXPECT_GE(labelled - score.confusion_s, 0.8 * labelled)
        << "confused " << score.confusion_s << " s of " << labelled << " s labelled";
}

}  // namespace
}  // namespace qv::session
