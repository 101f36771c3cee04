// The audio loop's intake (budget, lanes, disk buffer, diarization hand-off, mute) and the
// lag governance (model deadlines, cancellation, the page's lag event, the hard skip-ahead),
// on a real audio buffer folder and a hand-driven clock.
#include "session/audio_intake.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "core/clock.h"
#include "core/process.h"
#include "core/uuid.h"
#include "support/lane_fixture.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
namespace prio = llm::llm_priority;
using namespace std::chrono_literals;

std::vector<float> lane_silence(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * kLaneSampleRate), 0.0f);
}

struct IntakeTest : ::testing::Test {
    test::TempDir dir{"intake"};
    test::RecordedEvents events;
    ManualClock clock;
    std::unique_ptr<AppState> state = test::make_session_state(dir.path(), events, SessionHooks{.clock = &clock});
    LiveLanes lanes{clock};
    IntakeState intake;
    std::string session_id = new_uuid_v4();
    AudioSender tx;
    AudioReceiver rx;

    void SetUp() override {
        test::reset_lanes();
        prio::set_clock(&clock);
        CH_COUNT = 0;
        AUDIO_DRAIN_YIELD_COUNT = 0;
        LAG_LOG_COUNT = 0;
        auto [t, r] = make_channel<AudioMessage>();
        tx = std::move(t);
        rx = std::move(r);
        lanes.system_turn = transcription::TurnStream::default_live(kLaneSampleRate, clock);
        lanes.system_turn->set_catch_up(true);
        lanes.mic_turn = transcription::TurnStream::default_live(kLaneSampleRate, clock);
        intake.mic_stats_since = clock.steady_now();
        ASSERT_TRUE(state->audio_buffer_manager.with([&](auto& b) { return b.start_session(session_id); }));
    }
    void TearDown() override {
        prio::set_clock(nullptr);
        test::reset_lanes();
    }

    void queue(AudioSource source, int n, std::int16_t value = 0, std::size_t samples = 1600) {
        for (int i = 0; i < n; ++i) tx.send(AudioMessage{source, audio::SampleChunk(samples, value)});
    }
    std::size_t queued() {
        std::size_t n = 0;
        while (rx.try_recv()) ++n;
        return n;
    }
    fs::path buffer_dir() const { return dir.path() / "audio_buffer" / session_id; }
};

TEST_F(IntakeTest, BudgetGrowsOnlyWhileTheCaughtUpTurnStreamLagsTwelveSeconds) {
    struct Case {
        const char* name;
        double lag_s;
        bool catch_up;
        std::uint64_t want;
    };
    for (const Case& c : {Case{"lag_15", 15.0, true, 768}, Case{"lag_10", 10.0, true, 96},
                          Case{"lag_12", 12.0, true, 768}, Case{"catch_up_off", 15.0, false, 96}}) {
        SCOPED_TRACE(c.name);
        lanes.system_turn = transcription::TurnStream::default_live(kLaneSampleRate, clock);
        lanes.system_turn->set_catch_up(c.catch_up);
        lanes.system_turn->observe_wall_clock(c.lag_s);
        queue(AudioSource::System, 800);   // the system helper's 100 ms reads, the budget's unit
        AUDIO_DRAIN_YIELD_COUNT = 0;
        test::LogCapture logs(true);
        const auto r = take_audio(*state, rx, lanes, intake);
        EXPECT_EQ(r.taken, c.want);
        EXPECT_FALSE(r.disconnected);
        EXPECT_EQ(queued(), 800 - c.want);
        EXPECT_TRUE(logs.contains(fmt::format(
            "[audio-loop] yielded after {} queued audio message(s) so transcript work can run", c.want)));
    }
    // Without a system turn stream the budget stays at 96.
    lanes.system_turn.reset();
    EXPECT_EQ(turn_budget(lanes), kTurnBudget);
}

// The budget is audio time, per lane: the microphone's capture reads 10 or 20 ms at a time, and
// a count of messages gave the system lane a tenth of its 9.6 s behind them.
TEST_F(IntakeTest, EachLaneTakesItsBudgetInAudioTime) {
    state->mic_muted.set(false);
    for (int i = 0; i < 110; ++i) {   // 11 s of each, in capture order
        queue(AudioSource::System, 1, 3000);
        queue(AudioSource::Microphone, 10, 3000, 160);
    }
    test::LogCapture logs(true);
    const auto r = take_audio(*state, rx, lanes, intake);
    EXPECT_NEAR(r.system_s, 9.6, 1e-9);
    EXPECT_NEAR(r.mic_s, 9.5, 1e-9);
    EXPECT_EQ(r.taken, 96u + 950u);
    EXPECT_EQ(lanes.system_turn->buffer().size(), 96u * 1600u);
    EXPECT_EQ(queued(), 1210u - 1046u);
}

TEST_F(IntakeTest, SystemAudioReachesItsDecoderTheDiskAndDiarizationWhileMutedMicrophoneIsDropped) {
    auto [dtx, drx] = make_channel<std::vector<float>>();
    state->diarization_audio_tx.set(std::move(dtx));
    state->mic_muted.set(true);
    queue(AudioSource::Microphone, 5, 1000);
    queue(AudioSource::System, 2, 16384);
    queue(AudioSource::Microphone, 1, 1000);

    test::LogCapture logs(true);
    const auto r = take_audio(*state, rx, lanes, intake);
    EXPECT_EQ(r.taken, 8u);
    EXPECT_FALSE(r.disconnected);
    EXPECT_EQ(state->capture_counters->chunks_received.load(), 8u) << "muted chunks still count";
    EXPECT_TRUE(lanes.mic_turn->buffer().empty());
    EXPECT_EQ(intake.mic_chunks, 0u);

    ASSERT_EQ(lanes.system_turn->buffer().size(), 3200u);
    EXPECT_EQ(lanes.system_turn->buffer()[0], 0.5f);
    EXPECT_DOUBLE_EQ(lanes.system_turn->stream_end_s(), 0.2);
    EXPECT_TRUE(intake.system_audio_active);
    // Numbered chunk files with their end of audio; the first save is logged.
    EXPECT_EQ(fs::file_size(buffer_dir() / "1.pcm"), 1600u * 4);
    std::ifstream meta(buffer_dir() / "2.meta");
    std::string at;
    meta >> at;
    EXPECT_EQ(at, "0.2");
    EXPECT_FALSE(fs::exists(buffer_dir() / "3.pcm"));
    EXPECT_EQ(logs.lines_starting("[save_chunk]"),
              std::vector<std::string>{"[save_chunk] call=0 seq=Some(1) len=1600 at=0.10s"});
    auto forwarded = drx.try_recv();
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->size(), 1600u);
    EXPECT_TRUE(drx.try_recv());
    EXPECT_FALSE(drx.try_recv());

    // Muted, nothing of the microphone reached the disk; unmuted, it goes to its own decoder and
    // to the disk's microphone lane (the decode after the meeting hears what the lane skips),
    // never to the diarization thread.
    EXPECT_FALSE(fs::exists(buffer_dir() / "microphone"));
    state->mic_muted.set(false);
    queue(AudioSource::Microphone, 1, 1000);
    EXPECT_EQ(take_audio(*state, rx, lanes, intake).taken, 1u);
    EXPECT_EQ(lanes.mic_turn->buffer().size(), 1600u);
    EXPECT_FALSE(fs::exists(buffer_dir() / "3.pcm"));
    EXPECT_EQ(fs::file_size(buffer_dir() / "microphone" / "1.pcm"), 1600u * 4);
    EXPECT_FALSE(drx.try_recv());

    const auto empty = take_audio(*state, rx, lanes, intake);
    EXPECT_EQ(empty.taken, 0u);
    EXPECT_FALSE(empty.disconnected);
    tx.reset();
    EXPECT_TRUE(take_audio(*state, rx, lanes, intake).disconnected);
}

TEST_F(IntakeTest, WithoutTurnStreamsTheSlidingWindowsTakeTheAudio) {
    lanes.system_turn.reset();
    lanes.mic_turn.reset();
    queue(AudioSource::System, 80);   // 8 s into a 6 s window
    queue(AudioSource::Microphone, 3);
    test::LogCapture logs(true);
    EXPECT_EQ(take_audio(*state, rx, lanes, intake).taken, 83u);
    EXPECT_EQ(lanes.system_sliding.buffered_samples(), 96000u);
    EXPECT_DOUBLE_EQ(lanes.system_sliding.buffer_start_s(), 2.0);
    EXPECT_EQ(lanes.mic_sliding.buffered_samples(), 4800u);
    std::ifstream meta(buffer_dir() / "80.meta");
    std::string at;
    meta >> at;
    EXPECT_EQ(at, "8");
}

TEST_F(IntakeTest, MicrophoneStatisticsEveryFiveSeconds) {
    queue(AudioSource::Microphone, 2, 100);
    test::LogCapture logs(true);
    take_audio(*state, rx, lanes, intake);
    EXPECT_TRUE(logs.lines_starting("[mic-audio]").empty());
    clock.advance(5s);
    queue(AudioSource::Microphone, 1, 100);
    take_audio(*state, rx, lanes, intake);
    EXPECT_EQ(logs.lines_starting("[mic-audio]"),
              (std::vector<std::string>{
                  "[mic-audio] chunks=3 max_rms=0.0031 muted=false whisper_t=0.00s",
                  "[mic-audio] mic input is active but below speech level; check input device/permission/gain"}));
    EXPECT_EQ(intake.mic_chunks, 0u);
}

struct LagCase {
    const char* name;
    double lag_s;
    bool partitioned;
    bool notes_active;
    bool want_pressure;
    bool want_critical;
    bool want_event;
    const char* want_tier;   // null: no log line
};

class LagGovernance : public IntakeTest, public ::testing::WithParamInterface<LagCase> {};

TEST_P(LagGovernance, DeadlinesCancellationAndTheLogFollowTheLag) {
    const auto& c = GetParam();
    if (c.notes_active) prio::ACTIVE_NOTES_REQUESTS = 1;
    const auto now = prio::now_ms();
    test::LogCapture logs(true);
    govern_lag(*lanes.system_turn, c.lag_s, c.partitioned, events, session_id);

    EXPECT_EQ(prio::TRANSCRIPTION_PRESSURE_UNTIL_MS.load(), c.want_pressure ? now + 8000 : 0);
    EXPECT_EQ(prio::TRANSCRIPTION_CRITICAL_UNTIL_MS.load(), c.want_critical ? now + 8000 : 0);
    EXPECT_EQ(events.named("transcript:lag").size(), c.want_event ? 1u : 0u);
    if (!c.want_tier) {
        EXPECT_TRUE(logs.lines_starting("[transcription-lag]").empty());
        return;
    }
    EXPECT_EQ(logs.lines_starting("[transcription-lag]"),
              std::vector<std::string>{fmt::format(
                  "[transcription-lag] committed transcript is {:.1f}s behind live (soft=6 medium=12 hard=30, tier={})",
                  c.lag_s, c.want_tier)});
    EXPECT_EQ(logs.lines_starting("[lag-probe]"),
              std::vector<std::string>{fmt::format("[lag-probe] committed-lag lag_seconds={:.1f}", c.lag_s)});
}

INSTANTIATE_TEST_SUITE_P(
    Intake, LagGovernance,
    ::testing::Values(LagCase{"lag_3", 3.0, false, false, false, false, false, nullptr},
                      LagCase{"lag_8", 8.0, false, false, true, false, false, "yield(soft)"},
                      LagCase{"lag_8_partitioned", 8.0, true, false, false, false, false, "observe-only"},
                      LagCase{"lag_15", 15.0, false, false, true, false, true, "yield(hard)"},
                      LagCase{"lag_15_partitioned", 15.0, true, false, true, false, true, "yield(hard)"},
                      LagCase{"lag_15_notes", 15.0, false, true, true, false, false, "yield(hard)"},
                      LagCase{"lag_15_notes_partitioned", 15.0, true, true, false, false, false, "yield(hard)"},
                      LagCase{"lag_25", 25.0, false, false, true, true, true, "yield(hard)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntakeTest, MediumLagCancelsTheRunningRequestAndTellsThePage) {
    auto child = Process::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(child);
    auto request = std::make_shared<Process>(std::move(*child));
    prio::ACTIVE_LLM_HTTP_PID.publish(request);
    test::LogCapture logs(true);

    govern_lag(*lanes.system_turn, 15.0, false, events, session_id);
    EXPECT_TRUE(logs.contains(fmt::format(
        "[llm-priority] cancelling active LLM request pid={} reason=transcription_pressure", request->pid())));
    EXPECT_EQ(prio::ACTIVE_LLM_HTTP_PID.pid(), 0u);
    const auto told = events.named("transcript:lag");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(told[0].second),
              (nlohmann::json{{"session_id", session_id}, {"source", "system"}, {"lag_seconds", 15.0}}));

    // A protected generation holds the cancellation back like a notes request.
    auto again = Process::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(again);
    auto second = std::make_shared<Process>(std::move(*again));
    prio::ACTIVE_LLM_HTTP_PID.publish(second);
    prio::LLM_GENERATION_UNTIL_MS = prio::now_ms() + 1;
    govern_lag(*lanes.system_turn, 15.0, false, events, session_id);
    EXPECT_EQ(prio::ACTIVE_LLM_HTTP_PID.pid(), static_cast<std::uint32_t>(second->pid()));
    EXPECT_EQ(events.named("transcript:lag").size(), 1u);
    prio::ACTIVE_LLM_HTTP_PID.cancel();
}

// The page holds "behind" from the first lag event until the core says the lane is back: once,
// with the lag it is back at; a lane that was never reported behind says nothing.
TEST_F(IntakeTest, ThePageHearsOnceWhenTheLaneIsBackUnderTwelveSeconds) {
    auto& turn = *lanes.system_turn;
    const auto lags = [&] {
        std::vector<double> out;
        for (const auto& [name, payload] : events.named("transcript:lag"))
            out.push_back(nlohmann::json::parse(payload)["lag_seconds"].get<double>());
        return out;
    };
    govern_lag(turn, 8.0, false, events, session_id);
    EXPECT_TRUE(lags().empty());
    govern_lag(turn, 15.0, false, events, session_id);
    govern_lag(turn, 16.0, false, events, session_id);
    // The lane catches up: all it heard is committed.
    turn.set_committed_until_s(12.0);
    govern_lag(turn, 16.0, false, events, session_id);
    govern_lag(turn, 16.5, false, events, session_id);
    EXPECT_EQ(lags(), (std::vector<double>{15.0, 16.0, 4.0}));
}

TEST_F(IntakeTest, FortySecondsUndecodedInATwentySecondRingSkipToTheLastThree) {
    auto& turn = *lanes.system_turn;
    turn.push_samples(lane_silence(40.0));
    turn.discard_decoded_head_window(20.0);
    ASSERT_EQ(turn.buffer().size(), 320000u);
    test::LogCapture logs(true);

    govern_lag(turn, 40.0, false, events, session_id);
    EXPECT_DOUBLE_EQ(turn.buffer_start_s(), 37.0);
    EXPECT_EQ(turn.buffer().size(), 48000u);
    EXPECT_DOUBLE_EQ(turn.committed_until_s(), 37.0);
    EXPECT_DOUBLE_EQ(turn.decoded_until_s(), 37.0);
    EXPECT_TRUE(logs.contains("[transcription-lag] HARD lag — fast-forwarded decode horizon to t=37.0s, lag now 3.0s "
                              "(un-decoded backlog skipped; audio preserved on disk for post-stop ensemble)"));

    // 29 s undecoded is left alone.
    logs.clear();
    turn.push_samples(lane_silence(26.0));
    govern_lag(turn, 66.0, false, events, session_id);
    EXPECT_DOUBLE_EQ(turn.buffer_start_s(), 37.0);
    EXPECT_TRUE(logs.lines_starting("[transcription-lag] HARD").empty());
}

// The microphone lane skips at the same 30 s, measured from where its decodes got to (a 50 s
// ring whose first 20 s were decoded holds 30 s undecoded), and keeps a whole decode's 20 s.
TEST_F(IntakeTest, TheMicrophoneRingSkipsAheadAtThirtySecondsUndecodedToItsNewestTwenty) {
    auto& mic = *lanes.mic_turn;
    mic.push_samples(lane_silence(49.0));
    mic.mark_decoded(20.0);
    mic.mark_heard(20.0);
    test::LogCapture logs(true);
    EXPECT_FALSE(bound_mic_backlog(mic)) << "29 s undecoded";
    EXPECT_DOUBLE_EQ(mic.buffer_start_s(), 0.0);

    mic.push_samples(lane_silence(1.0));
    EXPECT_TRUE(bound_mic_backlog(mic));
    EXPECT_DOUBLE_EQ(mic.buffer_start_s(), 30.0);
    EXPECT_EQ(mic.buffer().size(), 320000u);
    EXPECT_DOUBLE_EQ(mic.committed_until_s(), 30.0) << "nothing before the skip is committed later";
    EXPECT_DOUBLE_EQ(mic.undecoded_s(), 20.0);
    EXPECT_TRUE(mic.decode_due()) << "the kept 20 s decode next";
    EXPECT_TRUE(logs.contains("[mic-turn] HARD lag — fast-forwarded decode horizon to t=30.0s, 10.0s of microphone "
                              "audio skipped (kept on disk for the decode after the meeting)"));
    EXPECT_TRUE(logs.lines_starting("[transcription-lag]").empty()) << "the system lane's lines are its own";
}

}  // namespace
}  // namespace qv::session
