// Session stop on a real SQLite file: what a stop ends, clears and hands over, the stops that
// change nothing, the stop that could not end its row and the next one that finishes it, and the
// whole-session decode of coordinator mode with a scripted recogniser.
#include "session/final_repass_runs.h"
#include "session/session_stop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/fs.h"
#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/state.h"
#include "db/tokens.h"
#include "diarization/oracle.h"
#include "llm/llm_priority.h"
#include "session/live_commit.h"
#include "session/session_fixture.h"
#include "speaker/attribution_trace.h"
#include "support/log_capture.h"
#include "support/scripted_context.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
namespace diar = diarization;
using test::ScriptedSegment;
using test::ScriptedToken;

ScriptedSegment said(std::string text, double from, double to) {
    ScriptedSegment s;
    s.text = " " + text;
    s.t0 = std::llround(from * 100.0);
    s.t1 = std::llround(to * 100.0);
    s.tokens = {ScriptedToken{.text = s.text, .t0 = s.t0, .t1 = s.t1}};
    return s;
}

// `seconds` of a quiet square wave as the session's buffered audio, in 0.5 s chunks from 0.
void buffer_audio(Guarded<transcription::AudioBufferManager>& slot, const std::string& id, double seconds) {
    slot.with([&](transcription::AudioBufferManager& buffer) {
        ASSERT_TRUE(buffer.start_session(id));
        const auto total = static_cast<std::size_t>(seconds * 16000.0);
        for (std::size_t at = 0; at < total; at += 8000) {
            std::vector<float> chunk(std::min<std::size_t>(8000, total - at));
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = i % 2 ? 0.1f : -0.1f;
            ASSERT_TRUE(buffer.save_chunk(chunk, static_cast<double>(at) / 16000.0));
        }
    });
}

struct SessionStopTest : ::testing::Test {
    test::TempDir dir{"session-stop"};
    test::RecordedEvents events;
    ManualClock clock;
    test::LogCapture logs{true};
    test::ScriptedState script;
    std::string sid = new_uuid_v4();
    std::unique_ptr<AppState> state;
    std::vector<std::string> synced;
    std::vector<std::pair<std::string, fs::path>> repasses;
    std::mutex mutex;
    std::vector<std::pair<std::int32_t, diar::WriteSource>> writes;
    // The ends a start keeps; a stop drops the senders, so these see their channels close.
    Receiver<std::monostate> capture_rx, watchdog_rx;
    Receiver<std::vector<float>> diarization_rx;

    void SetUp() override {
        diar::set_write_reporter([this](const diar::WriteReport& r) {
            std::lock_guard lock(mutex);
            if (r.session_id == sid) writes.emplace_back(r.sequence_number, r.source);
        });
    }
    // The attribution traces the stops ended.
    std::size_t trace_ends() const { return logs.lines_starting("[attrib-tracer] session end").size(); }
    void TearDown() override {
        speaker::attrib_trace::end_session();
        diar::set_write_reporter({});
        diar::oracle::end_session();
        llm::llm_priority::RECORDING_ACTIVE = false;
    }

    void make(std::uint8_t coordinator_mode = 0, bool with_hooks = true) {
        SessionHooks hooks;
        hooks.clock = &clock;
        if (with_hooks) {
            hooks.stop.meeting_sync = [this](AppState&, const std::string& id) { synced.push_back(id); };
            hooks.stop.final_repass = [this](AppState&, const std::string& id, const fs::path& model, auto) {
                repasses.emplace_back(id, model);
            };
        }
        auto db = db::Database::open(dir.path());
        ASSERT_TRUE(db);
        SessionSwitches switches;
        switches.coordinator_mode = coordinator_mode;
        state = std::make_unique<AppState>(AppState::Parts{.db = std::move(*db), .app_data_dir = dir.path(),
                                                           .switches = switches, .events = &events,
                                                           .hooks = std::move(hooks)});
        state->audio_buffer_manager.set(transcription::AudioBufferManager(
            dir.path(), {.timing = {.clock = &clock, .sleep = [this](std::chrono::milliseconds d) { clock.advance(d); }}}));
        state->transcription_engine.set(
            transcription::TranscriptionEngine(std::make_unique<test::ScriptedContext>(script)));
    }
    // What a start leaves behind for session `sid`.
    void recording() {
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        ASSERT_TRUE(speaker::attrib_trace::begin_session(sid, {.app_data_dir = dir.path()}));
        diar::oracle::begin_session(sid);
        state->current_session_id.set(sid);
        state->is_recording.set(true);
        llm::llm_priority::RECORDING_ACTIVE = true;
        auto [capture_tx, c_rx] = make_channel<std::monostate>();
        auto [watchdog_tx, w_rx] = make_channel<std::monostate>();
        auto [diar_tx, d_rx] = make_channel<std::vector<float>>();
        state->capture_stop_tx.set(std::move(capture_tx));
        state->watchdog_stop_tx.set(std::move(watchdog_tx));
        state->diarization_audio_tx.set(std::move(diar_tx));
        capture_rx = std::move(c_rx);
        watchdog_rx = std::move(w_rx);
        diarization_rx = std::move(d_rx);
        state->speaker_registry.set(0, "You");
        state->speaker_registry.set(3, "Kim");
        state->confirmed_speakers.with([&](auto& pinned) { pinned.insert({sid, 4}); });
        state->speaker_identity.set_current_speaker(diarization::CurrentSpeaker{"Kim", 3});
        slots(state->speaker_identity).session_started_at.set(1'700'000'000.0);
    }
    // One run still held back by the provisional buffer.
    void held_back_run() {
        state->provisional_buffer.set(transcription::ProvisionalBuffer());
        state->provisional_buffer.with([](auto& buffer) {
            const std::vector<TokenTiming> tokens{{.text = " we", .start = 4.0, .end = 4.3, .prob = 0.9f},
                                                  {.text = " can", .start = 4.3, .end = 4.6, .prob = 0.9f},
                                                  {.text = " we", .start = 4.6, .end = 4.9, .prob = 0.9f},
                                                  {.text = " can", .start = 4.9, .end = 5.2, .prob = 0.9f},
                                                  {.text = " we", .start = 5.2, .end = 5.5, .prob = 0.9f},
                                                  {.text = " can", .start = 5.5, .end = 5.8, .prob = 0.9f}};
            (void)buffer->append(-1, tokens);
        });
    }
    std::int64_t insert(std::int32_t seq, std::int32_t index, std::string speaker, double start, double end) {
        db::NewSegment row{.session_id = sid, .sequence_number = seq, .speaker = std::move(speaker),
                           .speaker_index = index, .text = "earlier words", .start_time = start, .end_time = end,
                           .audio_source = index == 0 ? "microphone" : "system"};
        auto id = db::insert_segment(state->db, row);
        EXPECT_TRUE(id) << id.error().describe();
        const std::vector<db::DecodedToken> tokens{{.text = " earlier", .start = start, .end = end, .prob = 0.8f}};
        EXPECT_TRUE(db::replace_segment_tokens(state->db, sid, *id, tokens, "test"));
        return *id;
    }
    std::optional<db::SessionInfo> row() { return db::get_session_info(state->db, sid).value(); }
    std::vector<std::string> rows() {
        return test::texts(state->db, "SELECT sequence_number || '|' || audio_source || '|' || speaker || '|' || "
                                      "speaker_index || '|' || text FROM segments ORDER BY sequence_number");
    }
    std::size_t lines(std::string_view line) {
        const auto all = logs.lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
};

TEST_F(SessionStopTest, EndsTheSessionClearsItsStateAndHandsItOver) {
    make();
    recording();
    insert(1, 0, "You", 0.0, 2.0);
    held_back_run();
    state->next_sequence_number = 7;

    ASSERT_TRUE(stop_session(*state));

    EXPECT_FALSE(state->is_recording.get());
    EXPECT_FALSE(llm::llm_priority::RECORDING_ACTIVE.load());
    EXPECT_EQ(capture_rx.try_recv().error(), RecvError::Disconnected);
    EXPECT_EQ(watchdog_rx.try_recv().error(), RecvError::Disconnected);
    EXPECT_EQ(diarization_rx.try_recv().error(), RecvError::Disconnected);

    // The held-back run is stored as a pending tail row, loops collapsed, before the row ends.
    EXPECT_EQ(rows(), (std::vector<std::string>{"1|microphone|You|0|earlier words", "7|system|(pending)|-1|we can"}));
    {
        std::lock_guard lock(mutex);
        EXPECT_NE(std::find(writes.begin(), writes.end(), std::pair(7, diar::WriteSource::session_tail)), writes.end());
    }
    EXPECT_TRUE(fs::exists(shadow_file_path(dir.path(), sid)));
    EXPECT_TRUE(state->provisional_buffer.with([](auto& b) { return b->runs().empty(); }));
    auto info = row();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->ended_at);
    EXPECT_EQ(info->total_segments, 2);

    EXPECT_EQ(state->current_session_id.get(), std::nullopt);
    EXPECT_EQ(state->speaker_registry.label_for(3), "Speaker 3");
    EXPECT_EQ(state->speaker_identity.current_speaker().name, "Others");
    EXPECT_EQ(state->speaker_identity.current_speaker().index, 1);
    EXPECT_TRUE(state->confirmed_speakers.get().empty());
    EXPECT_EQ(slots(state->speaker_identity).session_started_at.get(), std::nullopt);
    EXPECT_EQ(diar::oracle::tracked_counts().segments, 0u) << "the arbiter forgot the session";
    EXPECT_EQ(trace_ends(), 1u);

    EXPECT_EQ(synced, std::vector<std::string>{sid});
    // Without a speaker model the recording is decoded all the same; only its labels wait.
    EXPECT_EQ(repasses, (std::vector<std::pair<std::string, fs::path>>{{sid, fs::path()}}));
    EXPECT_EQ(lines("[final-repass] no embedding model found — the recording is decoded; its speakers wait for one"),
              1u);
    EXPECT_EQ(lines("[action-items] LLM not ready — skipping local extraction"), 1u);
    EXPECT_EQ(lines("[wave11] session end — clusters=0 attributions=0 turn_signals=0"), 1u);
    EXPECT_EQ(lines("[coordinator-A1-enter] stop_session called, coordinator_mode=0"), 1u);
}

TEST_F(SessionStopTest, ASecondStopChangesNothing) {
    make();
    recording();
    ASSERT_TRUE(stop_session(*state));
    const auto ended = row()->ended_at;
    state->speaker_registry.set(5, "Lee");

    ASSERT_TRUE(stop_session(*state));
    EXPECT_EQ(lines("[coordinator-A1-enter] stop_session: already stopped — ignoring redundant call"), 1u);
    EXPECT_EQ(synced.size(), 1u);
    EXPECT_EQ(trace_ends(), 1u);
    EXPECT_EQ(state->speaker_registry.label_for(5), "Lee");
    EXPECT_EQ(row()->ended_at, ended);
}

TEST_F(SessionStopTest, AnEmptySessionSlotStillClearsThePerSessionState) {
    make();
    recording();
    held_back_run();
    state->current_session_id.set(std::nullopt);

    ASSERT_TRUE(stop_session(*state));
    EXPECT_FALSE(row()->ended_at);
    EXPECT_TRUE(rows().empty()) << "no flush without a session";
    EXPECT_TRUE(synced.empty());
    EXPECT_EQ(lines("[action-items] LLM not ready — skipping local extraction"), 0u);
    EXPECT_EQ(slots(state->speaker_identity).session_started_at.get(), std::nullopt);
    EXPECT_EQ(state->speaker_registry.label_for(3), "Speaker 3");
    EXPECT_EQ(diarization_rx.try_recv().error(), RecvError::Disconnected);
    EXPECT_EQ(trace_ends(), 1u);
}

TEST_F(SessionStopTest, AStopThatCouldNotEndTheRowIsFinishedByTheNext) {
    make();
    recording();
    state->db.inject_fault({.sql_contains = "SET ended_at"});

    auto first = stop_session(*state);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "Failed to end session: disk I/O error");
    EXPECT_FALSE(state->is_recording.get());
    EXPECT_EQ(state->current_session_id.get(), sid);
    EXPECT_EQ(state->speaker_registry.label_for(3), "Kim") << "nothing after the row's end ran";
    EXPECT_TRUE(synced.empty());
    EXPECT_EQ(trace_ends(), 0u);

    ASSERT_TRUE(stop_session(*state));
    EXPECT_TRUE(row()->ended_at);
    EXPECT_EQ(state->current_session_id.get(), std::nullopt);
    EXPECT_EQ(state->speaker_registry.label_for(3), "Speaker 3");
    EXPECT_EQ(synced, std::vector<std::string>{sid});
    EXPECT_EQ(trace_ends(), 1u);

    ASSERT_TRUE(stop_session(*state));
    EXPECT_EQ(lines("[coordinator-A1-enter] stop_session: already stopped — ignoring redundant call"), 1u);
    EXPECT_EQ(synced.size(), 1u);
}

TEST_F(SessionStopTest, TheFinalRepassGetsTheFirstEmbeddingModelFound) {
    make();
    recording();
    fs::create_directories(dir.path() / "models");
    ASSERT_TRUE(write_file_atomic(dir.path() / "models" / "wespeaker_en_voxceleb_CAM++.onnx", "x", 0600));
    ASSERT_TRUE(stop_session(*state));
    ASSERT_EQ(repasses.size(), 1u);
    EXPECT_EQ(repasses[0], std::pair(sid, dir.path() / "models" / "wespeaker_en_voxceleb_CAM++.onnx"));

    // The ResNet model comes first wherever it lies; the app's folder before the program's.
    const fs::path exe = dir.path() / "bin";
    fs::create_directories(exe / "resources" / "models");
    ASSERT_TRUE(write_file_atomic(exe / "resources" / "models" / "wespeaker-resnet34.onnx", "x", 0600));
    EXPECT_EQ(find_repass_embedding_model(dir.path(), exe), exe / "resources" / "models" / "wespeaker-resnet34.onnx");
    ASSERT_TRUE(write_file_atomic(dir.path() / "models" / "wespeaker-resnet34.onnx", "x", 0600));
    EXPECT_EQ(find_repass_embedding_model(dir.path(), exe), dir.path() / "models" / "wespeaker-resnet34.onnx");
    EXPECT_EQ(find_repass_embedding_model(dir.path() / "none", fs::path()), std::nullopt);
}

// Waits (bounded, for a hang) until `done` holds; false when it never does.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

std::optional<std::int32_t> cursor(db::Database& db, const std::string& id, std::string_view kind) {
    auto value = db::get_live_cursor(db, id, kind);
    return value ? *value : std::nullopt;
}

// The program's exit while the final re-pass runs interrupts it: it is owed again, the page is
// told it is finished at the next start, and that start starts it again; one that ended in a
// failure of its own is not done again.
TEST_F(SessionStopTest, ARepassTheExitInterruptsIsStartedAgainAtTheNextStart) {
    make(0, false);
    recording();
    buffer_audio(state->audio_buffer_manager, sid, 5.0);
    fs::create_directories(dir.path() / "models");
    const fs::path model = dir.path() / "models" / "wespeaker-resnet34.onnx";
    ASSERT_TRUE(write_file_atomic(model, "x", 0600));
    ASSERT_TRUE(stop_session(*state));
    // Without the audio loop's last marker the re-pass waits for its snapshot until the exit.
    ASSERT_TRUE(eventually([&] { return lines("[final-repass] starting for session " + sid.substr(0, 8) +
                                              " (window_secs=300.0)...") == 1; }));
    state->final_repasses.close();
    state->workers.close();
    EXPECT_TRUE(logs.lines_starting("[final-repass] failed: ").empty());
    const auto interrupted = logs.lines_starting("[final-repass] interrupted: ");
    ASSERT_EQ(interrupted.size(), 1u);
    EXPECT_TRUE(interrupted[0].ends_with(": the program is closing; it is done again at the next start"))
        << interrupted[0];
    const std::string told = nlohmann::json{{"reason", "final_repass_interrupted"}, {"session_id", sid}}.dump();
    EXPECT_EQ(events.payloads("transcript:diarization_incomplete"), std::vector<std::string>{told});
    EXPECT_EQ(cursor(state->db, sid, db::kFinalRepassBegunCursor), 1);
    EXPECT_EQ(cursor(state->db, sid, db::kFinalRepassEndedCursor), 1);
    EXPECT_EQ(cursor(state->db, sid, db::kFinalRepassOwedCursor), 2);

    // A second session whose re-pass ended in failure (no audio).
    const std::string failed = new_uuid_v4();
    ASSERT_TRUE(db::create_session(state->db, failed, std::nullopt));
    ASSERT_TRUE(db::set_live_cursor(state->db, failed, db::kFinalRepassBegunCursor, 1));
    ASSERT_TRUE(db::set_live_cursor(state->db, failed, db::kFinalRepassEndedCursor, 1));
    ASSERT_TRUE(db::set_live_cursor(state->db, failed, db::kFinalRepassFailedCursor, 1));
    state.reset();

    make();
    resume_interrupted_final_repasses(*state);
    EXPECT_EQ(repasses, (std::vector<std::pair<std::string, fs::path>>{{sid, model}}));
    EXPECT_EQ(lines(fmt::format("[final-repass] the re-pass of {} is owed; starting it", sid.substr(0, 8))), 1u);
    // Nothing will write the marker the exit kept from the folder: the redo finds it written.
    auto marker = read_file(dir.path() / "audio_buffer" / sid / ".complete");
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, "5.000");
}

// A re-pass that ends is marked ended, a failed one too: nothing is left for the next start.
TEST_F(SessionStopTest, ARepassThatEndsInFailureIsMarkedEnded) {
    make(0, false);
    recording();
    fs::create_directories(dir.path() / "models");
    ASSERT_TRUE(write_file_atomic(dir.path() / "models" / "wespeaker-resnet34.onnx", "x", 0600));
    ASSERT_TRUE(stop_session(*state));
    ASSERT_TRUE(eventually([&] { return state->workers.running() == 0; }));
    EXPECT_EQ(lines(fmt::format("[final-repass] failed: no audio buffer for session {} — final re-pass skipped", sid)),
              1u);
    EXPECT_EQ(cursor(state->db, sid, db::kFinalRepassBegunCursor), 1);
    EXPECT_EQ(cursor(state->db, sid, db::kFinalRepassEndedCursor), 1);
    EXPECT_EQ(cursor(state->db, sid, db::kFinalRepassFailedCursor), 1);
    EXPECT_EQ(final_transcript_state(*state, sid).value()->state, "failed");
    auto left = db::sessions_with_unended_pass(state->db, db::kFinalRepassBegunCursor, db::kFinalRepassEndedCursor);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
}

// Which cut-short re-passes a start does again: each session's attempts begun and ended.
TEST_F(SessionStopTest, AStartRedoesACutShortRepassUpToItsAttempts) {
    make();
    struct Case {
        const char* what;
        std::optional<std::int32_t> begun, ended;
        bool started;
    };
    const std::vector<Case> cases{
        {"never begun", std::nullopt, std::nullopt, false},
        {"ended", 1, 1, false},
        {"cut short once", 1, std::nullopt, true},
        {"cut short after an earlier one ended", 2, 1, true},
        {"cut short twice", 2, std::nullopt, true},
        {"cut short at every attempt", kFinalRepassAttempts, std::nullopt, false},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ids.push_back(new_uuid_v4());
        ASSERT_TRUE(db::create_session(state->db, ids.back(), std::nullopt));
        if (c.begun) {
            ASSERT_TRUE(db::set_live_cursor(state->db, ids.back(), db::kFinalRepassBegunCursor, *c.begun));
        }
        if (c.ended) {
            ASSERT_TRUE(db::set_live_cursor(state->db, ids.back(), db::kFinalRepassEndedCursor, *c.ended));
        }
    }
    // A session deleted since keeps its cursors but is gone.
    ASSERT_TRUE(db::set_live_cursor(state->db, new_uuid_v4(), db::kFinalRepassBegunCursor, 1));
    fs::create_directories(dir.path() / "models");
    ASSERT_TRUE(write_file_atomic(dir.path() / "models" / "wespeaker-resnet34.onnx", "x", 0600));

    resume_interrupted_final_repasses(*state);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const bool started = std::any_of(repasses.begin(), repasses.end(), [&](const auto& r) { return r.first == ids[i]; });
        EXPECT_EQ(started, cases[i].started) << cases[i].what;
    }
    EXPECT_EQ(repasses.size(), 3u);
    EXPECT_EQ(lines(fmt::format("[final-repass] the re-pass of {} was cut short {} times; not started again",
                                ids.back().substr(0, 8), kFinalRepassAttempts)),
              1u);
}

// A recording closed at start is owed the pass its stop never began: the start begins it once;
// once begun it is a cut-short pass like any other, and one that ran is not owed again.
TEST_F(SessionStopTest, ARecordingThatEndedWithoutItsStopGetsItsRepassAtTheNextStart) {
    make();
    const std::string owed = new_uuid_v4(), ran = new_uuid_v4();
    for (const auto& id : {owed, ran}) ASSERT_TRUE(db::create_session(state->db, id, std::nullopt));
    ASSERT_TRUE(owe_final_repass(state->db, owed));
    EXPECT_EQ(cursor(state->db, owed, db::kFinalRepassOwedCursor), 1);
    ASSERT_TRUE(owe_final_repass(state->db, ran));
    ASSERT_TRUE(db::set_live_cursor(state->db, ran, db::kFinalRepassBegunCursor, 1));
    ASSERT_TRUE(db::set_live_cursor(state->db, ran, db::kFinalRepassEndedCursor, 1));
    fs::create_directories(dir.path() / "models");
    const fs::path model = dir.path() / "models" / "wespeaker-resnet34.onnx";
    ASSERT_TRUE(write_file_atomic(model, "x", 0600));

    resume_interrupted_final_repasses(*state);
    EXPECT_EQ(repasses, (std::vector<std::pair<std::string, fs::path>>{{owed, model}}));
    EXPECT_EQ(lines(fmt::format("[final-repass] the re-pass of {} is owed; starting it", owed.substr(0, 8))), 1u);

    // Begun (the worker marks it) and cut short: the next start redoes it as cut short, once.
    ASSERT_TRUE(db::set_live_cursor(state->db, owed, db::kFinalRepassBegunCursor, 1));
    repasses.clear();
    resume_interrupted_final_repasses(*state);
    EXPECT_EQ(repasses, (std::vector<std::pair<std::string, fs::path>>{{owed, model}}));
    EXPECT_EQ(lines(fmt::format("[final-repass] the re-pass of {} was cut short; starting it again", owed.substr(0, 8))),
              1u);
}

// The meeting just ended waits for the re-pass that runs, and the page hears so from the end on;
// it runs once that one ends.
TEST_F(SessionStopTest, AStopWhileAnotherRepassRunsWaitsItsTurnAndSaysSo) {
    make();
    recording();
    const std::string earlier = new_uuid_v4();
    ASSERT_EQ(state->final_repasses.add({.session_id = earlier, .order = "1", .start = [](const std::string&) { return true; }}),
              repass::FinalRepassQueue::Placement::Started);
    ASSERT_TRUE(stop_session(*state));
    EXPECT_TRUE(repasses.empty());
    EXPECT_EQ(cursor(state->db, sid, db::kFinalRepassOwedCursor), 1) << "owed before it waits: a kill keeps it";
    EXPECT_EQ(lines(fmt::format("[final-repass] the re-pass of {} waits for the one running", sid.substr(0, 8))), 1u);
    const auto told = events.payloads("transcript:full_decode_progress");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(told[0])["stage"], "queued");
    EXPECT_EQ(nlohmann::json::parse(told[0])["session_id"], sid);
    auto waiting = final_transcript_state(*state, sid);
    ASSERT_TRUE(waiting && *waiting);
    EXPECT_EQ((*waiting)->state, "waiting");
    EXPECT_EQ((*waiting)->ahead, 1u);

    state->final_repasses.finished(earlier);
    EXPECT_EQ(repasses, (std::vector<std::pair<std::string, fs::path>>{{sid, fs::path()}}));
}

// What each session's record says at a start: whether its re-pass is queued (newest meeting
// first), what the page is told of it, and whether the clean-up keeps its old audio.
TEST_F(SessionStopTest, EachSessionsRecordDecidesItsStartAndWhatThePageIsTold) {
    make();
    struct Case {
        const char* what;
        std::int32_t begun, ended, owed, done, failed, labels_owed, labelled;
        bool audio;
        bool started;
        const char* state;
        bool can_start;
    };
    const std::vector<Case> cases{
        {"never owed", 0, 0, 0, 0, 0, 0, 0, true, false, "none", true},
        {"done", 1, 1, 0, 1, 0, 0, 1, true, false, "done", false},
        {"ended before outcomes were kept", 1, 1, 0, 0, 0, 0, 0, true, false, "done", false},
        {"failed", 1, 1, 0, 0, 1, 0, 0, true, false, "failed", true},
        {"failed, its audio gone", 1, 1, 0, 0, 1, 0, 0, false, false, "failed", false},
        {"interrupted by a quit", 1, 1, 2, 0, 0, 0, 0, true, true, "owed", true},
        {"owed, never begun", 0, 0, 1, 0, 0, 0, 0, true, true, "owed", true},
        {"cut short twice", 2, 0, 2, 0, 0, 0, 0, true, true, "owed", true},
        {"cut short three times", 3, 0, 3, 0, 0, 0, 0, true, false, "stopped", true},
        {"stopped, then asked for", 3, 0, 4, 0, 0, 0, 0, true, true, "owed", true},
        {"decoded, its labels waiting", 1, 1, 0, 1, 0, 1, 0, true, true, "labels_waiting", true},
        {"labelled since", 2, 2, 0, 2, 0, 1, 2, true, false, "done", false},
        {"its labelling failed", 2, 2, 0, 1, 2, 1, 0, false, false, "failed", false},
    };
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        ids.push_back(new_uuid_v4());
        ASSERT_TRUE(db::create_session(state->db, ids.back(), std::nullopt));
        // Each case a minute after the one before.
        ASSERT_TRUE(state->db.execute("UPDATE sessions SET started_at = datetime('2026-12-01 09:00:00', ?1) WHERE id = ?2",
                                      {fmt::format("+{} minutes", i), ids.back()}));
        for (const auto& [kind, value] : {std::pair{db::kFinalRepassBegunCursor, c.begun},
                                          {db::kFinalRepassEndedCursor, c.ended},
                                          {db::kFinalRepassOwedCursor, c.owed},
                                          {db::kFinalRepassDoneCursor, c.done},
                                          {db::kFinalRepassFailedCursor, c.failed},
                                          {db::kFinalRepassLabelsOwedCursor, c.labels_owed},
                                          {db::kFinalRepassLabelledCursor, c.labelled}})
            if (value > 0) {
                ASSERT_TRUE(db::set_live_cursor(state->db, ids.back(), kind, value));
            }
        if (c.audio) fs::create_directories(dir.path() / "audio_buffer" / ids.back());
    }
    fs::create_directories(dir.path() / "models");
    const fs::path model = dir.path() / "models" / "wespeaker-resnet34.onnx";
    ASSERT_TRUE(write_file_atomic(model, "x", 0600));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        auto told = final_transcript_state(*state, ids[i]);
        ASSERT_TRUE(told && *told);
        EXPECT_EQ((*told)->state, cases[i].state);
        EXPECT_EQ((*told)->can_start, cases[i].can_start);
        // The clean-up of old audio keeps every recording whose full transcript is not made.
        EXPECT_EQ(recording_still_needed(state->db, ids[i]), std::string_view(cases[i].state) != "done");
    }
    resume_interrupted_final_repasses(*state);
    std::vector<std::pair<std::string, fs::path>> want;
    for (std::size_t i = cases.size(); i-- > 0;)
        if (cases[i].started) want.emplace_back(ids[i], model);
    EXPECT_EQ(repasses, want) << "the newest meeting first";

    auto unknown = final_transcript_state(*state, new_uuid_v4());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, std::nullopt);
    EXPECT_FALSE(recording_still_needed(state->db, new_uuid_v4())) << "a deleted meeting keeps nothing";
}

// The page's request: refused with the reason where it cannot be done, queued where it can, its
// folder sealed when no marker came.
TEST_F(SessionStopTest, ThePageMayAskForAFullTranscriptThatCanBeMade) {
    make();
    recording();
    const std::string stopped = new_uuid_v4(), done = new_uuid_v4(), gone = new_uuid_v4(), unknown = new_uuid_v4(),
                      unlabelled = new_uuid_v4();
    for (const auto& id : {stopped, done, gone, unlabelled})
        ASSERT_TRUE(db::create_session(state->db, id, std::nullopt));
    ASSERT_TRUE(db::set_live_cursor(state->db, stopped, db::kFinalRepassBegunCursor, kFinalRepassAttempts));
    for (const auto& kind : {db::kFinalRepassBegunCursor, db::kFinalRepassEndedCursor, db::kFinalRepassDoneCursor})
        ASSERT_TRUE(db::set_live_cursor(state->db, done, kind, 1));
    for (const auto& kind : {db::kFinalRepassBegunCursor, db::kFinalRepassEndedCursor, db::kFinalRepassDoneCursor,
                             db::kFinalRepassLabelsOwedCursor})
        ASSERT_TRUE(db::set_live_cursor(state->db, unlabelled, kind, 1));
    for (const auto& id : {stopped, done, unlabelled}) fs::create_directories(dir.path() / "audio_buffer" / id);

    const std::vector<std::pair<std::string, std::string>> refused{
        {sid, "The meeting is still being recorded; its full transcript is made when it ends"},
        {done, "The full transcript of this meeting is finished already"},
        {gone, "The recording of this meeting is no longer kept, so its full transcript cannot be made again"},
        {unlabelled, "No speaker model is installed to name the speakers of this meeting with"},
        {unknown, "Session not found: " + unknown},
    };
    for (const auto& [id, why] : refused) {
        auto asked = request_final_repass(*state, id);
        ASSERT_FALSE(asked) << why;
        EXPECT_EQ(asked.error().message(), why);
    }
    EXPECT_TRUE(repasses.empty());

    // The stopped meeting's End found the disk full: its folder holds audio but no marker, and
    // nothing writes one now. The request seals it for what it holds, so the re-pass reads it.
    {
        transcription::AudioBufferManager earlier(dir.path());
        ASSERT_TRUE(earlier.start_session(stopped));
        ASSERT_TRUE(earlier.save_chunk(std::vector<float>(16000, 0.1f), 0.0));
    }
    ASSERT_TRUE(request_final_repass(*state, stopped));
    EXPECT_EQ(read_file(dir.path() / "audio_buffer" / stopped / ".complete").value_or(""), "1.000");
    EXPECT_EQ(repasses, (std::vector<std::pair<std::string, fs::path>>{{stopped, fs::path()}}));
    EXPECT_EQ(cursor(state->db, stopped, db::kFinalRepassOwedCursor), kFinalRepassAttempts + 1);
    EXPECT_EQ(lines(fmt::format("[final-repass] the re-pass of {} was asked for; starting it", stopped.substr(0, 8))), 1u);
}

TEST_F(SessionStopTest, WithoutHandOverStepsEachSkipSaysSo) {
    make(0, false);
    recording();
    ASSERT_TRUE(stop_session(*state));
    EXPECT_EQ(lines(fmt::format("[meeting_sync] meeting sync is not in this build; skipped for {}", sid.substr(0, 8))),
              1u);
}

// Coordinator mode: the whole buffered session decoded once replaces the live system rows and
// their tokens; the user's microphone rows stay, and the new rows number after every live row.
TEST_F(SessionStopTest, TheSingleDecodeReplacesOnlySystemRows) {
    make(1);
    recording();
    const auto mic = insert(1, 0, "You", 0.0, 1.0);
    const auto live = insert(2, 3, "Kim", 0.0, 2.5);
    insert(3, 3, "Kim", 2.5, 4.0);
    held_back_run();
    state->next_sequence_number = 4;
    buffer_audio(state->audio_buffer_manager, sid, 6.0);
    script.segments = {said("Hello all.", 0.2, 1.0), said("Next item.", 5.0, 5.8)};

    ASSERT_TRUE(stop_session(*state));
    ASSERT_EQ(script.sample_counts, std::vector<std::size_t>{96000});
    EXPECT_EQ(rows(), (std::vector<std::string>{"1|microphone|You|0|earlier words", "4|system|Kim|3|Hello all.",
                                                "5|system|Speaker 1|1|Next item."}));
    EXPECT_EQ(test::count_rows(state->db, "segment_tokens", fmt::format("segment_id = {}", mic)), 1);
    EXPECT_EQ(test::count_rows(state->db, "segment_tokens", fmt::format("segment_id = {}", live)), 0);
    EXPECT_EQ(test::count_rows(state->db, "segment_tokens"), 1);
    EXPECT_EQ(row()->total_segments, 3) << "the held-back run is dropped";
    const std::string short_id = sid.substr(0, 8);
    EXPECT_EQ(lines(fmt::format("[coordinator-A1] {} single-decoding 6.0s of audio...", short_id)), 1u);
    EXPECT_EQ(lines(fmt::format("[coordinator-A1] {} history: 0 entries, 0 centroid-merges, → 0 distinct surviving "
                                "clusters (≥5s, centroid≥0.85)",
                                short_id)),
              1u);
    EXPECT_EQ(lines(fmt::format("[coordinator-A1] {} replaced 2 rows with 2 clean rows (attrib: wave11=0/2, tick "
                                "fallback for rest)",
                                short_id)),
              1u);
}

TEST_F(SessionStopTest, AFailedSingleDecodeKeepsTheLiveRows) {
    make(2);
    recording();
    insert(1, 3, "Kim", 0.0, 2.5);
    buffer_audio(state->audio_buffer_manager, sid, 2.0);
    script.fail_with = "whisper_full failed";
    ASSERT_TRUE(stop_session(*state));
    EXPECT_EQ(rows(), std::vector<std::string>{"1|system|Kim|3|earlier words"});
    EXPECT_EQ(logs.lines_starting(fmt::format("[coordinator-A1] {} decode failed: ", sid.substr(0, 8))).size(), 1u);
    EXPECT_TRUE(row()->ended_at);
}

}  // namespace
}  // namespace qv::session
