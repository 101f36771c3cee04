// The audio loop's frame: set-up of the lanes, the order and waits of a turn, the two ways into
// the stop path, and End, which hands the rows over and stops the live decoding; with recording
// stages in place of the later steps.
#include "session/audio_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "core/clock.h"
#include "core/uuid.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "support/lane_fixture.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_context.h"
#include "transcription/engine.h"

namespace qv::session {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct AudioLoopTest : ::testing::Test {
    test::TempDir dir{"audio-loop"};
    test::RecordedEvents events;
    ManualClock clock;
    std::mutex mutex;
    std::vector<std::string> steps;   // stage names, with the audio taken for the commit stage
    std::unique_ptr<AppState> state = test::make_session_state(dir.path(), events, hooks());
    std::string session_id = new_uuid_v4();
    AudioSender tx;
    test::LogCapture logs{true};

    void SetUp() override {
        test::reset_lanes();
        ASSERT_TRUE(db::create_session(state->db, session_id, std::nullopt));
        state->is_recording.set(true);
    }
    void TearDown() override { test::reset_lanes(); }

    // The state again over the same database, with other start-up switches.
    void remake_state(SessionSwitches switches) {
        state.reset();
        state = test::make_session_state(dir.path(), events, hooks(), switches);
        state->is_recording.set(true);
    }

    SessionHooks hooks() {
        auto note = [this](std::string name) {
            return [this, name](LoopContext& ctx) {
                std::lock_guard lock(mutex);
                steps.push_back(name == "commit" ? fmt::format("commit:{}", ctx.taken) : name);
            };
        };
        SessionHooks h;
        h.clock = &clock;
        h.loop = {note("diarization"), note("wave11"), note("speakers"), note("commit"), note("stop")};
        return h;
    }

    AudioLoop make_loop() {
        auto [t, r] = make_channel<AudioMessage>();
        tx = std::move(t);
        return AudioLoop(*state, AudioLoopInputs{.session_id = session_id,
                                                 .session_start = clock.steady_now(),
                                                 .audio = std::move(r)});
    }
    void queue(int n) {
        for (int i = 0; i < n; ++i) tx.send(AudioMessage{AudioSource::Microphone, audio::SampleChunk(160, 0)});
    }
    std::vector<std::string> taken_steps() {
        std::lock_guard lock(mutex);
        return std::exchange(steps, {});
    }
};

TEST_F(AudioLoopTest, TurnsRunTheirStepsInOrderAndDecodeOnlyWhatTheyTook) {
    auto loop = make_loop();
    EXPECT_TRUE(loop.lanes().system_turn);
    EXPECT_TRUE(loop.lanes().mic_turn);
    EXPECT_EQ(logs.lines_starting("[transcription-lag] tier partitioned=").size(), 1u);

    EXPECT_EQ(loop.turn(), AudioLoop::Turn::Idle);
    EXPECT_EQ(taken_steps(), (std::vector<std::string>{"diarization", "wave11", "speakers"}));

    queue(3);
    clock.advance(2s);
    EXPECT_EQ(loop.turn(), AudioLoop::Turn::Continue);
    EXPECT_EQ(taken_steps(), (std::vector<std::string>{"diarization", "wave11", "speakers", "commit:3"}));
    EXPECT_DOUBLE_EQ(loop.session_time_s(), 2.0);
    EXPECT_DOUBLE_EQ(loop.lanes().system_turn->wall_clock_s(), 2.0) << "lag governance saw the turn";
}

TEST_F(AudioLoopTest, PausedTurnsDrainNothing) {
    auto loop = make_loop();
    queue(4);
    state->is_paused.set(true);
    EXPECT_EQ(loop.turn(), AudioLoop::Turn::Paused);
    EXPECT_EQ(loop.turn(), AudioLoop::Turn::Paused);
    EXPECT_TRUE(taken_steps().empty());

    state->is_paused.set(false);
    EXPECT_EQ(loop.turn(), AudioLoop::Turn::Continue);
    EXPECT_EQ(taken_steps().back(), "commit:4");
}

TEST_F(AudioLoopTest, ALostAudioChannelLeavesMidTurnForTheStopPath) {
    auto loop = make_loop();
    queue(2);
    tx.reset();
    EXPECT_EQ(loop.turn(), AudioLoop::Turn::Stop);
    EXPECT_TRUE(logs.contains("Audio channel disconnected, stopping processing loop"));
    EXPECT_EQ(taken_steps(), (std::vector<std::string>{"diarization", "wave11", "speakers"}))
        << "the two messages taken are not decoded by the turn";
    loop.finish();
    loop.finish();
    EXPECT_EQ(taken_steps(), std::vector<std::string>{"stop"});
}

TEST_F(AudioLoopTest, RunEndsThroughTheStopPathWhenRecordingStops) {
    auto loop = make_loop();
    std::jthread runner([&](std::stop_token st) { loop.run(st); });
    queue(2);
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(mutex);
        return std::find(steps.begin(), steps.end(), "commit:2") != steps.end();
    }));
    state->is_recording.set(false);
    runner.join();
    const auto seen = taken_steps();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "stop");
}

TEST_F(AudioLoopTest, AnOwnerStopEndsTheLoopWithoutTheStopPath) {
    auto loop = make_loop();
    {
        std::jthread runner([&](std::stop_token st) { loop.run(st); });
        ASSERT_TRUE(test::wait_until([&] { return !taken_steps().empty(); }));
    }
    const auto seen = taken_steps();
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "stop") == seen.end());
}

// End pressed while the loop decodes: the rows are handed over at once, before the decode
// returns; the decode is asked to stop, its words are not stored, and the loop leaves without
// its stop path's decodes. The rows it had committed stay.
TEST_F(AudioLoopTest, EndDuringADecodeHandsTheRowsOverAtOnceAndStoresNothingMore) {
    std::mutex m;
    std::condition_variable cv;
    bool decoding = false, released = false;
    test::ScriptedState script;
    script.generate = [&](std::span<const float>) {
        std::unique_lock lock(m);
        decoding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        return std::vector<test::ScriptedSegment>{{.text = " Hello there.", .t0 = 0, .t1 = 100}};
    };
    state->transcription_engine.set(transcription::TranscriptionEngine(std::make_unique<test::ScriptedContext>(script)));
    auto hand_over = std::make_shared<LiveHandOver>();
    auto [t, r] = make_channel<AudioMessage>();
    tx = std::move(t);
    std::optional<AudioLoop> loop;
    loop.emplace(*state, AudioLoopInputs{.session_id = session_id,
                                         .session_start = clock.steady_now(),
                                         .audio = std::move(r),
                                         .hand_over = hand_over});
    for (int i = 0; i < 40; ++i) tx.send(AudioMessage{AudioSource::Microphone, audio::SampleChunk(1600, 6000)});
    clock.advance(4s);
    std::jthread runner([&](std::stop_token st) {
        while (!st.stop_requested() && loop->turn() != AudioLoop::Turn::Stop) clock.advance(50ms);
        loop->finish();
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return decoding; })) << "the microphone lane decoded";
    }
    EXPECT_FALSE(hand_over->handed_over());
    hand_over->end();
    EXPECT_TRUE(hand_over->handed_over()) << "the loop is not writing: its rows are the re-pass's now";
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    runner.join();
    const auto seen = taken_steps();
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const std::string& s) { return s.starts_with("commit"); }))
        << "the decoded words of the turn End cut short are not stored";
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "stop") == seen.end()) << "no stop path, no decode";
    EXPECT_EQ(script.calls.size(), 1u);
    EXPECT_FALSE(hand_over->enter()) << "no row work after End";
    EXPECT_TRUE(logs.contains(fmt::format("[audio-loop] session {} ended: live decoding stops here; 0.0s of system and "
                                          "0.0s of microphone audio left to the decode after the meeting",
                                          session_id.substr(0, 8))));
}

// The decode in flight at End is asked to stop at its next test, so the loop's thread is free
// at once and holds nothing the next meeting waits for.
TEST_F(AudioLoopTest, EndAsksTheDecodeInFlightToStop) {
    test::ScriptedState script;
    script.windows = {0, 50};
    auto hand_over = std::make_shared<LiveHandOver>();
    script.between_windows = [&](int percent) {
        if (percent == 0) hand_over->end();
    };
    state->transcription_engine.set(transcription::TranscriptionEngine(std::make_unique<test::ScriptedContext>(script)));
    auto [t, r] = make_channel<AudioMessage>();
    for (int i = 0; i < 40; ++i) t.send(AudioMessage{AudioSource::Microphone, audio::SampleChunk(1600, 6000)});
    clock.advance(4s);
    std::jthread stop_owner;
    run_audio_loop(*state, AudioLoopInputs{.session_id = session_id, .session_start = clock.steady_now() - 4s,
                                           .audio = std::move(r), .hand_over = hand_over},
                   stop_owner.get_stop_token());
    EXPECT_EQ(script.calls.size(), 1u);
    EXPECT_TRUE(logs.contains("[mic-turn] decode err: Transcription failed: aborted"));
    EXPECT_TRUE(hand_over->handed_over());
}

TEST_F(AudioLoopTest, AResumedSessionStartsItsLanesAfterTheStoredRows) {
    for (auto [source, end] : {std::pair{"system", 12.5}, std::pair{"microphone", 4.0}}) {
        db::NewSegment row{.session_id = session_id, .sequence_number = 1, .speaker = "Speaker 1",
                           .speaker_index = std::string_view(source) == "system" ? 1 : 0, .text = "Hello there.",
                           .start_time = end - 1.0, .end_time = end, .audio_source = source};
        ASSERT_TRUE(db::insert_segment(state->db, row));
    }
    auto loop = make_loop();
    EXPECT_DOUBLE_EQ(loop.lanes().system_turn->committed_until_s(), 12.5);
    EXPECT_DOUBLE_EQ(loop.lanes().mic_turn->committed_until_s(), 4.0);
    EXPECT_TRUE(logs.contains("[turn-stream] reconstructed last_cutoff=12.50s from committed system rows (resume)"));
    EXPECT_TRUE(logs.contains("[mic-turn] reconstructed last_cutoff=4.00s from committed mic rows (resume)"));
}

// How the switches' texts read is the start-up reader's table.
TEST_F(AudioLoopTest, TheSwitchesDecideTheTurnStreams) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        remake_state({.turn_stream = on});
        EXPECT_EQ(make_loop().lanes().system_turn.has_value(), on);
    }
}

TEST_F(AudioLoopTest, SwitchedOffTurnStreamsLeaveTheSlidingWindows) {
    remake_state({.turn_stream = false, .mic_turn_stream = false});
    auto loop = make_loop();
    EXPECT_FALSE(loop.lanes().system_turn);
    EXPECT_FALSE(loop.lanes().mic_turn);
    queue(1);
    EXPECT_EQ(loop.turn(), AudioLoop::Turn::Continue);
    EXPECT_EQ(loop.lanes().mic_sliding.buffered_samples(), 160u);
}

// A decoder slower than real time (each decode costs 16.5 s, as one window of a large model on
// two processors) with speech on both lanes: the microphone ring would gain about 13 s a turn.
TEST_F(AudioLoopTest, OnADecoderSlowerThanRealTimeTheMicrophoneRingStaysBounded) {
    auto loop = make_loop();
    test::ScriptedState script;
    script.generate = [&](std::span<const float>) {
        clock.advance(16500ms);
        return std::vector<test::ScriptedSegment>{};
    };
    state->transcription_engine.set(transcription::TranscriptionEngine(std::make_unique<test::ScriptedContext>(script)));

    const auto started = clock.steady_now();
    constexpr std::uint64_t kChunks = 6000;   // ten minutes of 100 ms chunks a lane
    std::uint64_t sent = 0;
    double most_mic_s = 0.0;
    while (sent < kChunks) {
        for (const auto due = std::min<std::uint64_t>(kChunks, (clock.steady_now() - started) / 100ms); sent < due;
             ++sent) {
            tx.send(AudioMessage{AudioSource::System, audio::SampleChunk(1600, 3000)});
            tx.send(AudioMessage{AudioSource::Microphone, audio::SampleChunk(1600, 3000)});
        }
        if (loop.turn() == AudioLoop::Turn::Idle) clock.advance(50ms);
        most_mic_s = std::max(most_mic_s, static_cast<double>(loop.lanes().mic_turn->buffer().size()) / 16000.0);
    }
    EXPECT_GT(script.calls.size(), 20u) << "the lanes decoded through the meeting";
    const auto skips = logs.lines_starting("[mic-turn] HARD lag").size();
    EXPECT_GT(skips, 0u);
    // Each skip keeps a whole window for the next decode: the lane transcribes what it can.
    EXPECT_GE(std::count(script.sample_counts.begin(), script.sample_counts.end(), 320000u),
              static_cast<std::ptrdiff_t>(skips));
    // What a turn takes in on top of the 30 s the skip allows.
    EXPECT_LT(most_mic_s, 75.0);
    EXPECT_GT(loop.lanes().mic_turn->committed_until_s(), 500.0) << "the lane kept up with the meeting";
}

// Both lanes speak on a decoder slower than real time (each decode costs 16.5 s, as above). The
// microphone's capture reads 20 ms at a time, the system helper 100 ms, so the queue holds five
// microphone messages to each system one; a turn whose budget counted messages took its share
// mostly from the microphone, the system lane's audio waited in the queue, where none of its
// skip rules sees it, and its lag grew all meeting. Served by audio time, each lane takes what
// arrived and skips on its own.
TEST_F(AudioLoopTest, BothLanesOnASlowDecoderKeepTheirLagBounded) {
    test::ScriptedState script;
    script.generate = [&](std::span<const float>) {
        clock.advance(16500ms);
        return std::vector<test::ScriptedSegment>{};
    };
    state->transcription_engine.set(transcription::TranscriptionEngine(std::make_unique<test::ScriptedContext>(script)));
    auto loop = make_loop();

    const auto started = clock.steady_now();
    constexpr std::uint64_t kMicChunks = 30000;   // ten minutes of 20 ms reads; the system lane's 100 ms beside them
    std::uint64_t mic_sent = 0;
    double worst_lag_s = 0.0, worst_waiting_s = 0.0;
    while (mic_sent < kMicChunks) {
        for (const auto due = std::min<std::uint64_t>(kMicChunks, (clock.steady_now() - started) / 20ms);
             mic_sent < due; ++mic_sent) {
            if (mic_sent % 5 == 0) tx.send(AudioMessage{AudioSource::System, audio::SampleChunk(1600, 3000)});
            tx.send(AudioMessage{AudioSource::Microphone, audio::SampleChunk(320, 3000)});
        }
        if (loop.turn() == AudioLoop::Turn::Idle) clock.advance(50ms);
        if (mic_sent == kMicChunks) break;   // the meeting's end: no audio arrives after it
        // How far behind the clock the lane's dealt-with audio is, and how much of it is audio
        // captured but still in the queue, out of every rule's sight.
        const auto& system = *loop.lanes().system_turn;
        worst_lag_s = std::max(worst_lag_s, loop.session_time_s() - system.caught_up_s());
        worst_waiting_s = std::max(worst_waiting_s, loop.session_time_s() - system.stream_end_s());
    }
    const auto& system = *loop.lanes().system_turn;
    std::printf("[ measure  ] system lane: worst lag %.1f s, worst queued %.1f s, %zu skip(s) in %.0f s\n", worst_lag_s,
                worst_waiting_s, logs.lines_starting("[transcription-lag] HARD lag").size(), loop.session_time_s());
    EXPECT_GT(logs.lines_starting("[transcription-lag] HARD lag").size(), 0u) << "the system lane skipped ahead";
    EXPECT_GT(logs.lines_starting("[mic-turn] HARD lag").size(), 0u) << "the microphone lane skipped ahead";
    // A turn (two decodes, 33 s) and the 30 s of undecoded audio the skip allows.
    EXPECT_LT(worst_lag_s, 75.0);
    EXPECT_LT(worst_waiting_s, 40.0) << "the system lane's audio waited in the queue";
    EXPECT_GT(system.committed_until_s(), 500.0) << "the system lane kept up with the meeting";
}

}  // namespace
}  // namespace qv::session
