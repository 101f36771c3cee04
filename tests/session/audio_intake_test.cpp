// The audio loop's intake (budget, lanes, diarization hand-off, the microphone's lane time) and
// the lag governance (model deadlines, cancellation, the hard skip-ahead), on a hand-driven clock.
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

// Gives silence as lane samples, a length in seconds times the lane rate. The ring sizes asserted
// below follow from 16000 samples a second, so 20 s is 320000.
std::vector<float> lane_silence(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * kLaneSampleRate), 0.0f);
}

struct IntakeTest : ::testing::Test {
    // Member order matters: the state, and further down the lanes, take the clock's address or
    // reference. Members are built in this order and destroyed in reverse, so directory, events
    // and clock outlive what uses them.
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
        // The priority deadlines are process-wide and read whatever clock is set here. With the
        // manual clock, time stands still unless a test advances it, so deadlines can be compared
        // exactly.
        prio::set_clock(&clock);
        // These counters are globals that outlive a test; starting from zero keeps an earlier test
        // from deciding which log lines this one sees.
        CH_COUNT = 0;
        AUDIO_DRAIN_YIELD_COUNT = 0;
        LAG_LOG_COUNT = 0;
        auto [t, r] = make_channel<AudioMessage>();
        tx = std::move(t);
        rx = std::move(r);
        lanes.system_turn = transcription::TurnStream::default_live(kLaneSampleRate, clock);
        // Catch-up is switched on for the system lane only. The raised budget depends on it, as
        // the catch_up_off case below shows.
        lanes.system_turn->set_catch_up(true);
        lanes.mic_turn = transcription::TurnStream::default_live(kLaneSampleRate, clock);
        // The microphone statistics measure their five seconds from this moment, so the first
        // report needs the clock to move 5 s.
        intake.mic_stats_since = clock.steady_now();
        ASSERT_TRUE(state->audio_buffer_manager.with([&](auto& b) { return b.start_session(session_id); }));
    }
    void TearDown() override {
        // The clock is a member of the fixture and dies with it, so the global pointer must be
        // cleared before that.
        prio::set_clock(nullptr);
        test::reset_lanes();
    }

    // The default chunk is 1600 samples, 100 ms at the lane rate. Tests imitating the microphone's
    // shorter reads pass 160 samples, which is 10 ms.
    void queue(AudioSource source, int n, std::int16_t value = 0, std::size_t samples = 1600) {
        for (int i = 0; i < n; ++i) tx.send(AudioMessage{source, audio::SampleChunk(samples, value)});
    }
    // Counts by receiving, so the channel is empty afterwards. Loops over cases rely on this: what
    // one case left behind does not reach the next. Asking twice gives 0 the second time.
    std::size_t queued() {
        std::size_t n = 0;
        while (rx.try_recv()) ++n;
        return n;
    }
    fs::path buffer_dir() const { return dir.path() / "audio_buffer" / session_id; }
};

// Twelve seconds itself already raises the budget: lag_12 takes 768 chunks (76.8 s of audio) where
// lag_10 takes 96 (9.6 s).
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
        // A fresh stream has dealt with no audio, so the wall clock it is told becomes its lag:
        // 15.0 here means 15 s behind.
        lanes.system_turn->observe_wall_clock(c.lag_s);
        // 800 chunks exceed even the larger budget, so each case ends on the budget and not on an
        // empty queue: 32 stay behind after 768, 704 after 96.
        queue(AudioSource::System, 800);   // the system helper's 100 ms reads, the budget's unit
        // The counter carries over between cases, and each case expects the yield line, so it goes
        // back to zero before the intake runs.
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
    // The intake ends when one lane has its 9.6 s. The queue repeats one system chunk and ten
    // microphone chunks, so the 96th system chunk closes it after 95 full groups: 950 microphone
    // chunks, 9.5 s.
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
    // Left in the queue are 14 system chunks and 150 microphone chunks, 164 of the 1210.
    EXPECT_EQ(queued(), 1210u - 1046u);
}

// The loop writes nothing to disk: the session's writer kept every chunk before it came here.
TEST_F(IntakeTest, SystemAudioReachesItsDecoderAndDiarizationAndTheMicrophoneOnlyItsOwnDecoder) {
    auto [dtx, drx] = make_channel<std::vector<float>>();
    state->diarization_audio_tx.set(std::move(dtx));
    // 16384 is half of the 16-bit full scale of 32768, which is why the decoder's first sample
    // must read exactly 0.5.
    queue(AudioSource::System, 2, 16384);
    queue(AudioSource::Microphone, 1, 1000);

    const auto r = take_audio(*state, rx, lanes, intake);
    EXPECT_EQ(r.taken, 3u);
    EXPECT_FALSE(r.disconnected);
    ASSERT_EQ(lanes.system_turn->buffer().size(), 3200u);
    EXPECT_EQ(lanes.system_turn->buffer()[0], 0.5f);
    EXPECT_DOUBLE_EQ(lanes.system_turn->stream_end_s(), 0.2);
    EXPECT_TRUE(intake.system_audio_active);
    EXPECT_EQ(lanes.mic_turn->buffer().size(), 1600u);
    EXPECT_EQ(intake.mic_chunks, 1u);
    // Each system chunk is forwarded as a vector of its own: two receives succeed with 1600
    // samples in the first, and the third finds nothing.
    auto forwarded = drx.try_recv();
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->size(), 1600u);
    EXPECT_TRUE(drx.try_recv());
    EXPECT_FALSE(drx.try_recv()) << "the microphone is never diarized";
    EXPECT_FALSE(fs::exists(buffer_dir() / "1.lane"));
    EXPECT_EQ(state->capture_counters->chunks_received.load(), 0u) << "the writer counts capture's chunks";

    // An empty queue with a living sender is just a quiet turn. Only once the sender is gone does
    // the intake report a disconnect, which the caller must be able to tell apart.
    const auto empty = take_audio(*state, rx, lanes, intake);
    EXPECT_EQ(empty.taken, 0u);
    EXPECT_FALSE(empty.disconnected);
    tx.reset();
    EXPECT_TRUE(take_audio(*state, rx, lanes, intake).disconnected);
}

// After a stretch it did not hear (a mute), the microphone goes on at the lane time the writer
// gave its chunk, on either lane kind; words still waiting before it keep their own times.
TEST_F(IntakeTest, TheMicrophoneGoesOnWhereTheWriterPlacedItsChunk) {
    struct Case {
        const char* name;
        bool turn_stream;
        double waiting_s;   // undecoded audio in the ring before the mute
        double at_s;
        double want_next_start;   // where the next chunk's audio starts on the lane
        std::size_t want_ring;    // samples in the turn stream's ring after the chunk
    };
    // With 2 s waiting and a chunk placed at 5 s, the ring bridges the 3 s between them and holds
    // 5 s plus the chunk. Placed at 30 s, the gap is too wide to bridge: the ring holds the chunk
    // alone and the waiting words are gone from it.
    for (const Case& c : {Case{"turn_stream_empty_ring", true, 0.0, 30.0, 30.0, 1600},
                          Case{"turn_stream_words_waiting", true, 2.0, 5.0, 5.0, 5 * 16000 + 1600},
                          Case{"turn_stream_words_too_far_back", true, 2.0, 30.0, 30.0, 1600},
                          Case{"sliding_window", false, 1.0, 40.0, 40.0, 0}}) {
        SCOPED_TRACE(c.name);
        // Fresh lanes for each case, so a lane time reached by one case cannot hold the next one
        // forward.
        LiveLanes l{clock};
        if (c.turn_stream) l.mic_turn = transcription::TurnStream::default_live(kLaneSampleRate, clock);
        if (c.waiting_s > 0.0) {
            const auto words = std::vector<float>(static_cast<std::size_t>(c.waiting_s * 16000), 0.25f);
            if (l.mic_turn) l.mic_turn->push_samples(words);
            else l.mic_sliding.push_samples(words);
        }
        // The last field is the lane time in seconds at which the writer placed the chunk's first
        // sample; the chunk ends 0.1 s later, hence the 0.1 added in the checks.
        tx.send(AudioMessage{AudioSource::Microphone, audio::SampleChunk(1600, 1000), {}, c.at_s});
        ASSERT_EQ(take_audio(*state, rx, l, intake).taken, 1u);
        if (l.mic_turn) {
            EXPECT_NEAR(l.mic_turn->stream_end_s(), c.want_next_start + 0.1, 1e-9);
            EXPECT_EQ(l.mic_turn->buffer().size(), c.want_ring);
            // The ring's end and the stream's end must agree after the jump, or positions in the
            // ring would map to the wrong lane times.
            EXPECT_NEAR(l.mic_turn->buffer_end_s(), l.mic_turn->stream_end_s(), 1e-9);
        } else {
            EXPECT_NEAR(l.mic_sliding.buffer_end_s(), c.want_next_start + 0.1, 1e-9);
        }
    }
    // A chunk the writer placed at the lane's end, or not at all, just follows.
    lanes.mic_turn->push_samples(lane_silence(1.0));
    tx.send(AudioMessage{AudioSource::Microphone, audio::SampleChunk(1600, 0), {}, 1.0});
    tx.send(AudioMessage{AudioSource::Microphone, audio::SampleChunk(1600, 0)});
    ASSERT_EQ(take_audio(*state, rx, lanes, intake).taken, 2u);
    EXPECT_NEAR(lanes.mic_turn->stream_end_s(), 1.2, 1e-9);
}

TEST_F(IntakeTest, WithoutTurnStreamsTheSlidingWindowsTakeTheAudio) {
    lanes.system_turn.reset();
    lanes.mic_turn.reset();
    // The window keeps the newest 6 s, 96000 samples, so its start moves to 8 - 6 = 2.0 s. The 83
    // messages fit one turn's budget and are taken in a single call.
    queue(AudioSource::System, 80);   // 8 s into a 6 s window
    queue(AudioSource::Microphone, 3);
    test::LogCapture logs(true);
    EXPECT_EQ(take_audio(*state, rx, lanes, intake).taken, 83u);
    EXPECT_EQ(lanes.system_sliding.buffered_samples(), 96000u);
    EXPECT_DOUBLE_EQ(lanes.system_sliding.buffer_start_s(), 2.0);
    EXPECT_EQ(lanes.mic_sliding.buffered_samples(), 4800u);
}

TEST_F(IntakeTest, MicrophoneStatisticsEveryFiveSeconds) {
    queue(AudioSource::Microphone, 2, 100);
    test::LogCapture logs(true);
    take_audio(*state, rx, lanes, intake);
    EXPECT_TRUE(logs.lines_starting("[mic-audio]").empty());
    // Exactly five seconds is enough for a report. It covers both intakes, 2 + 1 chunks, and 100 /
    // 32768 gives the RMS of 0.0031; the chunk count then starts over.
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
    // Becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    double lag_s;
    bool partitioned;
    bool notes_active;
    bool want_pressure;
    bool want_critical;
    const char* want_tier;   // null: no log line
};

// Takes the fixture's fresh lanes and frozen clock for each row of the table below.
class LagGovernance : public IntakeTest, public ::testing::WithParamInterface<LagCase> {};

TEST_P(LagGovernance, DeadlinesCancellationAndTheLogFollowTheLag) {
    const auto& c = GetParam();
    if (c.notes_active) prio::ACTIVE_NOTES_REQUESTS = 1;
    // Read before the call, on a clock that does not move, so a deadline that was set equals this
    // plus 8000 ms exactly and an untouched one stays 0.
    const auto now = prio::now_ms();
    test::LogCapture logs(true);
    // The stream holds no undecoded audio, so no skip happens whatever lag is passed in; true is
    // returned only when the decode horizon was moved.
    EXPECT_FALSE(govern_lag(*lanes.system_turn, c.lag_s, c.partitioned));

    EXPECT_EQ(prio::TRANSCRIPTION_PRESSURE_UNTIL_MS.load(), c.want_pressure ? now + 8000 : 0);
    EXPECT_EQ(prio::TRANSCRIPTION_CRITICAL_UNTIL_MS.load(), c.want_critical ? now + 8000 : 0);
    EXPECT_TRUE(events.named("transcript:lag").empty()) << "the writer tells the page";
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

// Below 6 s nothing happens. From the soft tier pressure is set, unless the lanes are partitioned,
// which only observes. At 15 s partitioning alone no longer holds pressure back, but together with
// a notes request it does, while the logged tier stays yield(hard). The critical deadline joins at
// 25 s and is still absent at 15 s.
INSTANTIATE_TEST_SUITE_P(
    Intake, LagGovernance,
    ::testing::Values(LagCase{"lag_3", 3.0, false, false, false, false, nullptr},
                      LagCase{"lag_8", 8.0, false, false, true, false, "yield(soft)"},
                      LagCase{"lag_8_partitioned", 8.0, true, false, false, false, "observe-only"},
                      LagCase{"lag_15", 15.0, false, false, true, false, "yield(hard)"},
                      LagCase{"lag_15_partitioned", 15.0, true, false, true, false, "yield(hard)"},
                      LagCase{"lag_15_notes", 15.0, false, true, true, false, "yield(hard)"},
                      LagCase{"lag_15_notes_partitioned", 15.0, true, true, false, false, "yield(hard)"},
                      LagCase{"lag_25", 25.0, false, false, true, true, "yield(hard)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntakeTest, MediumLagCancelsTheRunningRequest) {
    // A real child process stands for the request, so the cancellation has a true pid to act on
    // and to log.
    auto child = Process::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(child);
    auto request = std::make_shared<Process>(std::move(*child));
    prio::ACTIVE_LLM_HTTP_PID.publish(request);
    test::LogCapture logs(true);

    (void)govern_lag(*lanes.system_turn, 15.0, false);
    EXPECT_TRUE(logs.contains(fmt::format(
        "[llm-priority] cancelling active LLM request pid={} reason=transcription_pressure", request->pid())));
    // The slot is emptied by the cancellation, which is why the second half has to publish a new
    // process.
    EXPECT_EQ(prio::ACTIVE_LLM_HTTP_PID.pid(), 0u);

    // A protected generation holds the cancellation back like a notes request.
    auto again = Process::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(again);
    auto second = std::make_shared<Process>(std::move(*again));
    prio::ACTIVE_LLM_HTTP_PID.publish(second);
    // One millisecond ahead is enough protection, because the manual clock does not reach it
    // during the test.
    prio::LLM_GENERATION_UNTIL_MS = prio::now_ms() + 1;
    (void)govern_lag(*lanes.system_turn, 15.0, false);
    EXPECT_EQ(prio::ACTIVE_LLM_HTTP_PID.pid(), static_cast<std::uint32_t>(second->pid()));
    // The second child was deliberately spared above, so the test ends it here instead of leaving
    // it to sleep on.
    prio::ACTIVE_LLM_HTTP_PID.cancel();
}

TEST_F(IntakeTest, FortySecondsUndecodedInATwentySecondRingSkipToTheLastThree) {
    auto& turn = *lanes.system_turn;
    turn.push_samples(lane_silence(40.0));
    // Trims the ring to its newest 20 s, from 20 to 40 s, without marking anything decoded: the
    // undecoded stretch is still 40 s although the ring holds half of it.
    turn.discard_decoded_head_window(20.0);
    ASSERT_EQ(turn.buffer().size(), 320000u);
    test::LogCapture logs(true);

    EXPECT_TRUE(govern_lag(turn, 40.0, false));
    // Three seconds are kept: 40 - 3 = 37 s, 48000 samples. The committed and decoded marks move
    // along with the ring's start, so nothing waits for audio that is gone.
    EXPECT_DOUBLE_EQ(turn.buffer_start_s(), 37.0);
    EXPECT_EQ(turn.buffer().size(), 48000u);
    EXPECT_DOUBLE_EQ(turn.committed_until_s(), 37.0);
    EXPECT_DOUBLE_EQ(turn.decoded_until_s(), 37.0);
    EXPECT_TRUE(logs.contains("[transcription-lag] HARD lag — fast-forwarded decode horizon to t=37.0s, lag now 3.0s "
                              "(un-decoded backlog skipped; audio preserved on disk for post-stop ensemble)"));

    // 29 s undecoded is left alone.
    logs.clear();
    // The stream now ends at 66 s with decoding at 37 s, so 29 s are undecoded. The lag passed in
    // is 66 s, yet no skip follows: undecoded audio decides, not the lag argument.
    turn.push_samples(lane_silence(26.0));
    EXPECT_FALSE(govern_lag(turn, 66.0, false));
    EXPECT_DOUBLE_EQ(turn.buffer_start_s(), 37.0);
    EXPECT_TRUE(logs.lines_starting("[transcription-lag] HARD").empty());
}

// The microphone lane skips at the same 30 s, measured from where its decodes got to (a 50 s
// ring whose first 20 s were decoded holds 30 s undecoded), and keeps a whole decode's 20 s.
TEST_F(IntakeTest, TheMicrophoneRingSkipsAheadAtThirtySecondsUndecodedToItsNewestTwenty) {
    auto& mic = *lanes.mic_turn;
    mic.push_samples(lane_silence(49.0));
    // Marking audio decoded does not trim the ring: it still starts at 0 and holds 49 s, of which
    // 29 s count as backlog.
    mic.mark_decoded(20.0);
    mic.mark_heard(20.0);
    test::LogCapture logs(true);
    EXPECT_FALSE(bound_mic_backlog(mic)) << "29 s undecoded";
    EXPECT_DOUBLE_EQ(mic.buffer_start_s(), 0.0);

    // One more second makes 50 - 20 = 30 s undecoded, and the limit itself already triggers the
    // skip. The ring then starts at 50 - 20 = 30 s.
    mic.push_samples(lane_silence(1.0));
    EXPECT_TRUE(bound_mic_backlog(mic));
    EXPECT_DOUBLE_EQ(mic.buffer_start_s(), 30.0);
    EXPECT_EQ(mic.buffer().size(), 320000u);
    EXPECT_DOUBLE_EQ(mic.committed_until_s(), 30.0) << "nothing before the skip is committed later";
    EXPECT_DOUBLE_EQ(mic.undecoded_s(), 20.0);
    EXPECT_TRUE(mic.decode_due()) << "the kept 20 s decode next";
    // The 10.0 s reported is only the undecoded part that was dropped, from 20 to 30 s; the first
    // 20 s had already been decoded.
    EXPECT_TRUE(logs.contains("[mic-turn] HARD lag — fast-forwarded decode horizon to t=30.0s, 10.0s of microphone "
                              "audio skipped (kept on disk for the decode after the meeting)"));
    EXPECT_TRUE(logs.lines_starting("[transcription-lag]").empty()) << "the system lane's lines are its own";
}

}  // namespace
}  // namespace qv::session
