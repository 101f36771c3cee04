// The identity aggregator end to end: session start's aggregator step with the PLDA pair in
// <app data>/models, the real diarization thread over the two-voice conversation with both
// aggregator taps, and loop turns every 0.5 s of session time that feed the aggregator what the
// thread produced by then (change points, archive audio, closed utterances), tick it, apply its
// tap to a real SQLite file, and commit the truth's words as pending system rows with their
// turn cues, as the scripted recogniser would say them. The page's events go out on the real
// bridge and are read back from its event stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/diarization/diarization_thread.h"
#include "audio/diarization/oracle.h"
#include "audio/diarization/wave11/wave11_diarizer.h"
#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/sessions.h"
#include "session/decode_lanes.h"
#include "session/identity_aggregator.h"
#include "session/live_commit_step.h"
#include "session/live_row_forming.h"
#include "session/session_fixture.h"
#include "shell/bridge.h"
#include "support/bridge_client.h"
#include "support/diarization_score.h"
#include "support/log_capture.h"
#include "support/spoken_words.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
namespace diar = audio::diarization;
using namespace std::chrono_literals;

constexpr double kRate = 16000.0;
constexpr double kTurnS = 0.5;
// A row is committed this long after its turn ends, as a decode lane lags the audio.
constexpr double kCommitLagS = 1.0;

// What the diarization thread sent over the whole conversation, in sending order.
struct ThreadOutput {
    std::vector<diar::AudioTapChunk> audio;
    std::vector<diar::IdentityTapItem> utterances;
    std::vector<diar::ChangePoint> change_points;
};

class BridgeEvents final : public EventSink {
public:
    explicit BridgeEvents(shell::Bridge& bridge) : bridge_(bridge) {}
    void emit(std::string_view event, std::string_view payload_json) override { bridge_.emit(event, payload_json); }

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
        for (const auto& f : {test::segmentation_energy_model(), test::voices_embedding_model(), test::voices_plda(),
                              test::voices_xvec_transform(), test::conversation_wav(), test::conversation_truth()})
            ASSERT_TRUE(test::generated_file_ready(f));
        fs::create_directories(dir / "models");
        fs::copy_file(test::voices_xvec_transform(), dir / "models" / "xvec_transform.npz");
        fs::copy_file(test::voices_plda(), dir / "models" / "plda.npz");
        auto started = shell::Bridge::start({});
        ASSERT_TRUE(started) << started.error().describe();
        bridge = std::move(*started);
        events = std::make_unique<BridgeEvents>(*bridge);
        page = std::make_unique<test::EventReader>(bridge->port(), bridge->add_window("main"));
        ASSERT_TRUE(test::wait_until([&] { return bridge->stream_count("main") == 1; }));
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

    ThreadOutput run_thread(const std::vector<float>& pcm) {
        auto [atx, arx] = make_channel<std::vector<float>>();
        auto [ltx, lrx] = make_channel<diar::PeopleLink>();
        auto [ctx, crx] = make_channel<diar::ChangePoint>();
        auto [ftx, frx] = make_channel<std::vector<diar::TimedPyannoteFrame>>();
        auto [etx, erx] = make_channel<diar::SpeakerEvent>();
        auto [stx, srx] = make_channel<diar::CentroidSnapshot>();
        auto [tap_tx, tap_rx] = make_channel<diar::AudioTapChunk>();
        auto [item_tx, item_rx] = make_channel<diar::IdentityTapItem>();
        diar::DiarizationThreadSetup setup{.audio = std::move(arx),
                                           .people_links = std::move(lrx),
                                           .change_points = std::move(ctx),
                                           .frames = std::move(ftx),
                                           .events = std::move(etx),
                                           .centroids = std::move(stx),
                                           .audio_tap = std::move(tap_tx),
                                           .identity_tap = std::move(item_tx),
                                           .segmentation_model = test::segmentation_energy_model(),
                                           .embedding_model = test::voices_embedding_model(),
                                           .xvec_transform = test::voices_xvec_transform(),
                                           .plda = test::voices_plda(),
                                           .database_dir = dir.path(),
                                           .session_id = sid,
                                           .session_start = std::chrono::steady_clock::now(),
                                           .embeddings = state->embedding_history,
                                           .vbx = true};
        std::jthread thread(
            [s = std::move(setup)](std::stop_token st) mutable { diar::run_diarization_thread(std::move(s), st); });
        for (std::size_t at = 0; at < pcm.size(); at += 1600)
            EXPECT_TRUE(atx.send({pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                  pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), at + 1600))}));
        atx.reset();
        thread.join();
        ThreadOutput out;
        while (auto c = tap_rx.try_recv()) out.audio.push_back(std::move(*c));
        while (auto u = item_rx.try_recv()) out.utterances.push_back(std::move(*u));
        while (auto c = crx.try_recv()) out.change_points.push_back(std::move(*c));
        while (auto frames = frx.try_recv())
            state->segmentation_frames.with([&](auto& v) { v.insert(v.end(), frames->begin(), frames->end()); });
        return out;
    }

    // One pending system row per truth turn, formed and committed with the turn's cues.
    void commit_turn(const std::vector<float>& pcm, const test::SpeakerTurn& turn, CommitStepState& step,
                     DiarizeHistory& history) {
        const auto words = test::words_over_speech(pcm, turn);
        if (words.empty()) return;
        SystemTokenBlock block;
        for (const auto& w : words)
            block.tokens.push_back({.text = w.text, .start = w.start, .end = w.end, .prob = 0.9f});
        block.text = turn.text;
        block.span_start = turn.start;
        block.span_end = turn.end;
        block.horizon = turn.end;
        block.base_sequence = static_cast<std::uint32_t>(state->next_sequence_number.fetch_add(1));
        block.window_start = std::max(turn.start - 0.2, 0.0);
        const auto from = static_cast<std::size_t>(block.window_start * kRate);
        const auto to = std::min(pcm.size(), static_cast<std::size_t>((turn.end + 0.2) * kRate));
        block.window.assign(pcm.begin() + static_cast<std::ptrdiff_t>(from),
                            pcm.begin() + static_cast<std::ptrdiff_t>(to));
        std::vector<LaneBatch> batches;
        form_live_system_rows(*state, events.get(), sid, block, batches);
        run_live_commit_step(*state, events.get(), batches, step,
                             {.session_id = sid, .history = history, .system_audio_active = true,
                              .system_lane_lag_s = 0.0});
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

    // The system rows as turns labelled by speaker index; pending rows left out.
    std::vector<test::SpeakerTurn> labelled_rows() {
        std::vector<test::SpeakerTurn> rows;
        for (const auto& r : test::texts(state->db, fmt::format("SELECT start_time || '|' || end_time || '|' || "
                                                                "speaker_index FROM segments WHERE session_id = '{}' "
                                                                "AND audio_source = 'system' ORDER BY start_time",
                                                                sid))) {
            double a = 0, b = 0;
            int index = 0;
            EXPECT_EQ(std::sscanf(r.c_str(), "%lf|%lf|%d", &a, &b, &index), 3) << r;
            if (index >= 1) rows.push_back({a, b, std::to_string(index), ""});
        }
        return rows;
    }
};

TEST_F(AggregatorEndToEnd, TheConversationFormsTwoClustersAndTheRowsTakeThem) {
    const auto pcm = test::read_wav_pcm16(test::conversation_wav());
    ASSERT_FALSE(pcm.empty());
    const auto truth = test::read_speaker_turns(test::conversation_truth());
    ASSERT_TRUE(truth) << truth.error().message();

    start_identity_aggregator(*state);
    ASSERT_TRUE(logs.contains("[wave11] PLDA normalizer wired — whitened-space active"));
    const ThreadOutput out = run_thread(pcm);
    ASSERT_FALSE(out.utterances.empty());

    DiarizeHistory history;
    CommitStepState step;
    step.record_turn_signal = aggregator_turn_signal_recorder(*state);
    auto [audio_tx, audio_rx] = make_channel<diar::AudioTapChunk>();
    auto [utter_tx, utter_rx] = make_channel<diar::IdentityTapItem>();
    std::size_t next_audio = 0, next_utterance = 0, next_change = 0, next_turn = 0;
    const double end_s = static_cast<double>(pcm.size()) / kRate + kCommitLagS + kTurnS;
    for (double now = kTurnS; now <= end_s; now += kTurnS) {
        drain_event_tap(*state, history);
        std::vector<diar::ChangePoint> points;
        while (next_change < out.change_points.size() && out.change_points[next_change].t <= now)
            points.push_back(out.change_points[next_change++]);
        record_change_signals(*state, points);
        while (next_audio < out.audio.size() && out.audio[next_audio].end_s <= now)
            ASSERT_TRUE(audio_tx.send(out.audio[next_audio++]));
        ingest_archive_audio(*state, audio_rx);
        while (next_utterance < out.utterances.size() && out.utterances[next_utterance].event.end <= now)
            ASSERT_TRUE(utter_tx.send(out.utterances[next_utterance++]));
        ingest_utterances(*state, utter_rx, history);
        tick_identity_aggregator(*state, now);
        while (next_turn < truth->size() && (*truth)[next_turn].end + kCommitLagS <= now)
            commit_turn(pcm, (*truth)[next_turn++], step, history);
    }
    // The fold thread feeds the tap; its last events get a moment to arrive.
    std::this_thread::sleep_for(300ms);
    drain_event_tap(*state, history);
    end_identity_aggregator(*state);

    // Two clusters, and both reached the page as row updates.
    EXPECT_EQ(logs.lines_starting("[wave11] session end — clusters=2 ").size(), 1u)
        << ::testing::PrintToString(logs.lines_starting("[wave11] session end"));
    std::set<std::int64_t> updated;
    ASSERT_TRUE(test::wait_until([&] {
        updated = page_update_indices();
        return updated.size() >= 2;
    }));
    EXPECT_EQ(updated, (std::set<std::int64_t>{1, 2})) << "speaker indices of \"segment:update\" on the bridge";

    const auto rows = labelled_rows();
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
