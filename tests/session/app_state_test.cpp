// The application state right after start-up, the session-start guard and the meeting flag.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "session/app_state.h"
#include "support/temp_dir.h"

namespace qv::session {
namespace {

// The order of the members matters: make() uses the directory, so `dir` has to exist before
// `state` is initialised. Destruction runs the other way, so the state and its open database go
// before the directory does.
struct AppStateTest : ::testing::Test {
    test::TempDir dir{"app-state"};
    std::unique_ptr<AppState> state = make();

    std::unique_ptr<AppState> make() {
        auto db = db::Database::open(dir.path());
        EXPECT_TRUE(db) << db.error().describe();
        return std::make_unique<AppState>(AppState::Parts{.db = std::move(*db), .app_data_dir = dir.path()});
    }
};

TEST_F(AppStateTest, StartsIdle) {
    EXPECT_FALSE(state->is_recording.get());
    EXPECT_FALSE(state->is_paused.get());
    EXPECT_FALSE(state->mic_muted.get());
    EXPECT_FALSE(state->current_session_id.get());
    EXPECT_FALSE(state->device_override->get());
    EXPECT_EQ(state->speaker_identity.current_speaker().name, "Others");
    EXPECT_EQ(state->speaker_identity.current_speaker().index, 1);
    // Sequence numbers and utterance ids start at 1, not 0.
    EXPECT_EQ(state->next_sequence_number.load(), 1);
    EXPECT_EQ(slots(state->speaker_identity).next_utterance_id.load(), 1u);
    EXPECT_EQ(state->models_dir, dir.path() / "models");
    // The fixture passes in only the parent directory and creates neither folder itself; both must
    // exist once the state is built.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "models"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "audio_buffer"));
    // The engine is reached through a callback given to with(), here just to see that none is
    // loaded.
    EXPECT_FALSE(state->transcription_engine.with([](auto& e) { return e.has_value(); }));
    EXPECT_FALSE(state->capture_stop_tx.get());
    EXPECT_FALSE(state->diarization_audio_tx.get());
    EXPECT_FALSE(state->llm_engine.is_ready());
    // The host and the state must agree on one models directory.
    EXPECT_EQ(state->llm_host.models.models_dir, state->llm_models_dir);
}

TEST_F(AppStateTest, OneSessionStartAtATime) {
    auto first = SessionStartGuard::acquire(*state);
    ASSERT_TRUE(first);
    EXPECT_TRUE(state->session_start_in_progress.get());
    auto second = SessionStartGuard::acquire(*state);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Session start already in progress");
    { auto moved = std::move(*first); }
    // The claim went to `moved`, whose end at the closing brace releases it. `first` is still in
    // scope but no longer holds anything.
    EXPECT_FALSE(state->session_start_in_progress.get());
    // The guard is a temporary, so this claim ends with the statement.
    EXPECT_TRUE(SessionStartGuard::acquire(*state));
}

TEST(SessionWorkers, ReapJoinsTheReturnedAndTheOwnerStopsTheRest) {
    std::atomic<bool> stopped{false};
    {
        SessionWorkers workers;
        workers.spawn("quick", [](std::stop_token) {});
        workers.spawn("waits", [&](std::stop_token st) {
            while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            stopped = true;
        });
        // "quick" returns at a moment the test can't fix, hence the wait. running() reaches 1
        // before reap() is called, so it leaves out workers that have returned but are not yet
        // joined.
        ASSERT_TRUE(test::wait_until([&] { return workers.running() == 1; }));
        workers.reap();
        EXPECT_EQ(workers.running(), 1u);
        // Makes spawn() fail for the chosen name, with the exception type std::thread uses when no
        // thread can be started.
        workers.set_spawn_fault([](std::string_view name) { return name == "refused"; });
        EXPECT_THROW(workers.spawn("refused", [](std::stop_token) {}), std::system_error);
    }
    // Holds only if the destructor both asks "waits" to stop and joins it. The flag lives outside
    // the block because the worker writes to it during that destruction.
    EXPECT_TRUE(stopped);
}

TEST(SessionWorkers, AfterCloseNoWorkerStarts) {
    SessionWorkers workers;
    std::atomic<bool> stopped{false};
    workers.spawn("waits", [&](std::stop_token st) {
        while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stopped = true;
    });
    workers.close();
    // Checked without a wait: close() returns only after the worker has seen the stop request and
    // ended.
    EXPECT_TRUE(stopped);
    std::atomic<bool> ran{false};
    EXPECT_THROW(workers.spawn("late", [&](std::stop_token) { ran = true; }), std::system_error);
    EXPECT_EQ(workers.running(), 0u);
    EXPECT_FALSE(ran);
}

// A worker that starts another as it ends (a re-pass starts the one queued after it) while its
// owner goes: the late one is refused, and the list is not grown as it is destroyed.
TEST(SessionWorkers, AWorkerEndingAsItsOwnerGoesStartsNoOther) {
    std::atomic<int> refused{0}, ran{0};
    {
        auto workers = std::make_unique<SessionWorkers>();
        // The workers use the plain pointer, because reset() changes the unique_ptr itself while
        // they are still running.
        SessionWorkers* w = workers.get();
        for (int i = 0; i < 4; ++i)
            workers->spawn("chain", [w, &refused, &ran](std::stop_token st) {
                while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // The refusal has to be caught in the worker: an exception doesn't cross over to
                // the test's thread.
                try {
                    w->spawn("next", [&ran](std::stop_token) { ++ran; });
                } catch (const std::system_error&) {
                    ++refused;
                }
            });
        // The stop request wakes all four workers, and each calls spawn() on the object being
        // destroyed. The object must stay usable until they are joined, and must refuse them: four
        // refusals, no run.
        workers.reset();
    }
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(ran, 0);
}

TEST(MeetingActiveFlag, FollowsTheRecording) {
    MeetingActiveFlag flag;
    EXPECT_FALSE(flag.is_active());
    flag.set(true);
    EXPECT_TRUE(flag.is_active());
    flag.set(false);
    EXPECT_FALSE(flag.is_active());
}

}  // namespace
}  // namespace qv::session

namespace qv::session {
namespace {

// The recording's own time: its pauses do not count, a pause asked twice counts once, and a
// session that is not recording has none.
TEST(RecordedTime, CountsTheRecordingLessItsPauses) {
    using namespace std::chrono_literals;
    // Made-up time points let the test cover minutes without waiting.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    EXPECT_EQ(RecordedTime{}.elapsed_seconds(t0 + 50s), 0) << "idle";

    RecordedTime t{.started = t0};
    // Part seconds are cut off, not rounded: 59.9 gives 59.
    EXPECT_EQ(t.elapsed_seconds(t0 + 59900ms), 59);
    t.pause(t0 + 60s);
    t.pause(t0 + 70s);
    EXPECT_EQ(t.elapsed_seconds(t0 + 90s), 60) << "held while paused";
    // The pause ran from 60 to 100, so it takes off 40 seconds; the second resume at 110 changes
    // nothing, and at 130 the time is 130 - 40 = 90.
    t.resume(t0 + 100s);
    t.resume(t0 + 110s);
    EXPECT_EQ(t.elapsed_seconds(t0 + 130s), 90);
    // Pauses add up: with 10 more seconds off, the time at 160 is 160 - 40 - 10 = 110.
    t.pause(t0 + 140s);
    t.resume(t0 + 150s);
    EXPECT_EQ(t.elapsed_seconds(t0 + 160s), 110);

    RecordedTime never{};
    never.pause(t0);
    EXPECT_EQ(never.elapsed_seconds(t0 + 10s), 0) << "a pause while idle starts nothing";
}

}  // namespace
}  // namespace qv::session
