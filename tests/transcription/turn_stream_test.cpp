// The turn stream's commit, flush and discard rules on a manual clock, the 1.5 s margin kept
// behind a commit, and the catch-up switch.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "live_tokens.h"
#include "support/temp_dir.h"
#include "transcription/turn_stream.h"

namespace qv::transcription {
namespace {

using live_test::kNaN;
using live_test::tok;
using namespace std::chrono_literals;

std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f); }

struct TurnTest : ::testing::Test {
    ManualClock clock;
    TurnStream stream = TurnStream::default_live(16000, clock);
    std::vector<TokenTiming> tokens = {tok(" We", 1.0, 1.4), tok(" left", 1.5, 2.0), tok(" early.", 2.1, 2.6),
                                       tok(" Then", 8.0, 8.5), tok(" rain.", 9.0, 10.0)};
};

TEST_F(TurnTest, CommitKeepsTheMarginBehindTheHorizon) {
    stream.push_samples(silence(12.0));
    clock.advance(2500ms);
    EXPECT_EQ(stream.capacity_samples(), 320000u);
    auto c = stream.commit_up_to(tokens, 4, kNaN);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->tokens.size(), 5u);
    EXPECT_EQ(c->horizon, 10.0);
    EXPECT_EQ(c->pending_ms, 2500u);
    EXPECT_EQ(stream.buffer().size(), 192000u - 136000u);
    EXPECT_DOUBLE_EQ(stream.buffer_start_s(), 8.5);
    EXPECT_EQ(stream.committed_until_s(), 10.0);
    EXPECT_EQ(stream.commit_count(), 1u);
    EXPECT_TRUE(stream.has_pending_since());
}

TEST_F(TurnTest, CommitTimeCountsOnlyWhenAfterTheLastTakenStart) {
    stream.push_samples(silence(12.0));
    auto c = stream.commit_up_to(tokens, 2, 2.1);   // not after " early." starts: its end wins
    ASSERT_TRUE(c);
    EXPECT_EQ(c->horizon, 2.6);
    auto d = stream.commit_up_to(tokens, 3, 8.7);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->tokens.size(), 1u);   // the three before 2.6 are never committed twice
    EXPECT_EQ(d->tokens[0].text, " Then");
    EXPECT_EQ(d->horizon, 8.7);
    EXPECT_EQ(stream.committed_until_s(), 8.7);
}

TEST_F(TurnTest, NothingToCommitLeavesTheStreamAsItWas) {
    stream.push_samples(silence(12.0));
    EXPECT_FALSE(stream.commit_up_to(tokens, tokens.size(), 5.0));
    stream.set_committed_until_s(9.5);
    EXPECT_FALSE(stream.commit_up_to(tokens, 4, 12.0));   // every token starts before 9.5
    std::vector<TokenTiming> nan_start = {tok(" x", kNaN, 1.0)};
    EXPECT_FALSE(stream.commit_up_to(nan_start, 0, 12.0));
    EXPECT_EQ(stream.buffer().size(), 192000u);
    EXPECT_EQ(stream.commit_count(), 0u);
    EXPECT_EQ(stream.committed_until_s(), 9.5);
}

TEST_F(TurnTest, CommitBeforeTheBufferStillCountsAndRaisesTheHorizon) {
    stream.push_samples(silence(5.0));
    stream.discard_decoded_head_window(3.0);
    ASSERT_DOUBLE_EQ(stream.buffer_start_s(), 3.0);
    clock.advance(40ms);
    auto c = stream.commit_up_to(tokens, 1, 4.0);   // 4.0 - 1.5 lies before 3.0
    ASSERT_TRUE(c);
    EXPECT_EQ(c->pending_ms, 40u);
    EXPECT_EQ(stream.buffer().size(), 32000u);
    EXPECT_EQ(stream.commit_count(), 1u);
    EXPECT_EQ(stream.committed_until_s(), 4.0);
}

TEST_F(TurnTest, CommitReleasingEverythingReportsNoPendingTime) {
    stream.push_samples(silence(2.0));
    clock.advance(900ms);
    auto c = stream.commit_up_to(tokens, 2, 9.0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->pending_ms, 0u);
    EXPECT_TRUE(stream.buffer().empty());
    EXPECT_FALSE(stream.has_pending_since());
    EXPECT_DOUBLE_EQ(stream.buffer_start_s(), 2.0);

    // A later push starts a new pending stretch at the end of the stream.
    stream.push_samples(silence(1.0));
    EXPECT_TRUE(stream.has_pending_since());
    EXPECT_DOUBLE_EQ(stream.buffer_start_s(), 2.0);
    EXPECT_DOUBLE_EQ(stream.stream_end_s(), 3.0);
}

TEST_F(TurnTest, NonFiniteHorizonNeverMovesTheCommittedTime) {
    stream.push_samples(silence(3.0));
    std::vector<TokenTiming> inf = {tok(" x", std::numeric_limits<double>::infinity(), kNaN)};
    auto c = stream.commit_up_to(inf, 0, kNaN);
    ASSERT_TRUE(c);
    EXPECT_EQ(stream.committed_until_s(), 0.0);
}

TEST_F(TurnTest, FlushCommitsTheRestAndEmptiesTheBuffer) {
    stream.push_samples(silence(12.0));
    ASSERT_TRUE(stream.commit_up_to(tokens, 2, kNaN));
    clock.advance(1200ms);
    auto f = stream.flush_remaining(tokens);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->tokens.size(), 2u);
    EXPECT_EQ(f->tokens[0].text, " Then");
    EXPECT_EQ(f->horizon, 10.0);
    EXPECT_EQ(f->pending_ms, 1200u);
    EXPECT_TRUE(stream.buffer().empty());
    EXPECT_EQ(stream.buffer_start_s(), stream.stream_end_s());
    EXPECT_EQ(stream.committed_until_s(), 10.0);
    EXPECT_EQ(stream.commit_count(), 2u);
    EXPECT_FALSE(stream.has_pending_since());

    stream.push_samples(silence(1.0));
    EXPECT_FALSE(stream.flush_remaining(tokens));   // all before 10.0: nothing, buffer still cleared
    EXPECT_TRUE(stream.buffer().empty());
    EXPECT_EQ(stream.commit_count(), 2u);
    EXPECT_DOUBLE_EQ(stream.buffer_start_s(), 13.0);
}

TEST_F(TurnTest, DiscardDropsTheDecodedHead) {
    stream.push_samples(silence(6.0));
    stream.discard_decoded_head_window(kNaN);
    EXPECT_EQ(stream.buffer().size(), 96000u);

    stream.discard_decoded_head_window(2.5);
    EXPECT_EQ(stream.buffer().size(), 56000u);
    EXPECT_DOUBLE_EQ(stream.buffer_start_s(), 2.5);
    EXPECT_DOUBLE_EQ(stream.decoded_until_s(), 2.5);

    stream.discard_decoded_head_window(1.0);   // before the buffer: nothing dropped
    EXPECT_EQ(stream.buffer().size(), 56000u);

    stream.push_samples(silence(0.3));
    stream.discard_decoded_head_window(100.0);
    EXPECT_TRUE(stream.buffer().empty());
    EXPECT_DOUBLE_EQ(stream.buffer_start_s(), 6.3);
    EXPECT_EQ(stream.decoded_until_s(), stream.stream_end_s());
    EXPECT_FALSE(stream.has_pending_since());
}

TEST_F(TurnTest, FastForwardKeepsTheNewestSecondsAndMovesTheCommittedTime) {
    stream.push_samples(silence(40.0));
    stream.commit_up_to(tokens, 0, kNaN);   // committed to 1.4 s, the buffer from 0 on
    ASSERT_DOUBLE_EQ(stream.buffer_start_s(), 0.0);

    ASSERT_TRUE(stream.fast_forward(3.0));
    EXPECT_DOUBLE_EQ(stream.buffer_start_s(), 37.0);
    EXPECT_EQ(stream.buffer().size(), 48000u);
    EXPECT_DOUBLE_EQ(stream.decoded_until_s(), 37.0);
    EXPECT_DOUBLE_EQ(stream.committed_until_s(), 37.0);
    EXPECT_DOUBLE_EQ(stream.stream_end_s(), 40.0);
    EXPECT_TRUE(stream.has_pending_since());

    // A buffer already within the kept tail stays as it is.
    EXPECT_FALSE(stream.fast_forward(3.0));
    EXPECT_EQ(stream.buffer().size(), 48000u);
    // Keeping nothing empties it and the pending stretch with it.
    ASSERT_TRUE(stream.fast_forward(0.0));
    EXPECT_TRUE(stream.buffer().empty());
    EXPECT_DOUBLE_EQ(stream.decoded_until_s(), 40.0);
    EXPECT_FALSE(stream.has_pending_since());
}

TEST(TurnCatchUp, OnlyExactlyZeroSwitchesItOff) {
    struct Case {
        std::optional<std::string_view> value;
        bool want;
    };
    const std::vector<Case> cases = {{std::nullopt, true}, {"0", false}, {"00", true}, {"false", true},
                                     {"", true},           {" 0", true}, {"1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string(*c.value) : "unset");
        EXPECT_EQ(turn_stream_catch_up(c.value), c.want);
    }
    EXPECT_FALSE(TurnStream::default_live(16000, SystemClock::instance(), false).catch_up());
    EXPECT_TRUE(TurnStream::default_live(16000).catch_up());
}

TEST(TurnCatchUp, LagAgainstTheWallClockShortensTheDecodeInterval) {
    ManualClock clock;
    TurnStream s = TurnStream::default_live(16000, clock);
    s.set_catch_up(true);
    s.push_samples(silence(2.0));
    s.observe_wall_clock(11.9);
    EXPECT_EQ(s.current_decode_interval_s(), 3.0);
    EXPECT_FALSE(s.decode_due());
    s.observe_wall_clock(12.0);
    s.observe_wall_clock(5.0);   // a running maximum
    EXPECT_EQ(s.wall_clock_s(), 12.0);
    EXPECT_EQ(s.current_decode_interval_s(), 1.5);
    EXPECT_TRUE(s.decode_due());

    // Measured in audio time the loop is not behind, whatever the wall clock says.
    s.set_catch_up(false);
    EXPECT_EQ(s.lag_s(), 2.0);
    EXPECT_EQ(s.current_decode_interval_s(), 3.0);
    s.mark_decoded(1.0);
    EXPECT_FALSE(s.decode_due());
    s.push_samples(silence(2.0));
    EXPECT_TRUE(s.decode_due());
}

// Lag counts audio the lane has not dealt with: committed, cut as silence, or covered by a
// decode that finished (words or none). A decode that failed leaves its audio behind.
TEST(TurnLag, APauseIsNotLagButAFailedDecodeIs) {
    ManualClock clock;
    TurnStream s = TurnStream::default_live(16000, clock);
    s.push_samples(silence(10.0));
    s.observe_wall_clock(10.5);
    s.commit_up_to(std::vector<TokenTiming>{tok(" Hello.", 1.0, 9.0)}, 0, 9.0);
    EXPECT_DOUBLE_EQ(s.lag_s(), 1.5);

    // 40 s of quiet the gate cuts, with and without words waiting for their commit.
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "words waiting" : "nothing waiting");
        s.push_samples(silence(20.0));
        s.observe_wall_clock(s.stream_end_s() + 0.2);
        s.skip_silent_audio(waiting);
        EXPECT_NEAR(s.lag_s(), 0.2, 1e-9);
        EXPECT_DOUBLE_EQ(s.undecoded_s(), 0.0);
        EXPECT_DOUBLE_EQ(s.committed_until_s(), 9.0);
    }

    // A decode that heard no words catches the lane up to its window's end.
    s.push_samples(silence(3.0));
    s.observe_wall_clock(s.stream_end_s());
    s.mark_decoded(s.stream_end_s());
    EXPECT_DOUBLE_EQ(s.lag_s(), 3.0) << "not until the decode finished";
    s.mark_heard(s.stream_end_s());
    EXPECT_DOUBLE_EQ(s.lag_s(), 0.0);

    // A failed one leaves the lane behind, and 30 s of it is what the hard catch-up sees.
    const double heard = s.caught_up_s();
    s.push_samples(silence(30.0));
    s.observe_wall_clock(s.stream_end_s());
    s.mark_decoded(s.stream_end_s());
    EXPECT_DOUBLE_EQ(s.lag_s(), 30.0);
    EXPECT_DOUBLE_EQ(s.undecoded_s(), 30.0);
    EXPECT_DOUBLE_EQ(s.caught_up_s(), heard);
    s.mark_heard(kNaN);
    EXPECT_DOUBLE_EQ(s.caught_up_s(), heard);
}

TEST(TurnCatchUp, FullBufferIsAlwaysDue) {
    TurnStream s = TurnStream::default_live(16000);
    s.push_samples(silence(20.0));
    s.mark_decoded(20.0);
    EXPECT_TRUE(s.buffer_full());
    EXPECT_TRUE(s.decode_due());
}

}  // namespace
}  // namespace qv::transcription
