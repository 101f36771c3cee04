// The utterance accumulator step by step: hops are scripted as speech or not at chosen times, the
// audio is constant (loud) except where a test cuts a quiet run into it.
#include "diarization/streaming/utterance_accumulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace qv::diarization {
namespace {

constexpr std::size_t kHop = 8000;
constexpr float kLoud = 0.5f;

std::vector<float> loud(std::size_t n = kHop) { return std::vector<float>(n, kLoud); }

struct AccumulatorTest : ::testing::Test {
    UtteranceAccumulator acc;
    test::LogCapture logs{true};
    std::vector<ClosedUtterance> closed;

    // One step at time t (the hop spans [t - 0.5, t]).
    void step(bool speech, double t, std::vector<double> changes = {}, std::vector<float> hop = loud()) {
        if (auto u = acc.accumulate(speech, t, t - 0.5, hop, changes)) closed.push_back(std::move(*u));
    }
    // Speech hops at 0.5, 1.0, ... up to `last_t`: an utterance open from 0.
    void speak_until(double last_t) {
        for (double t = 0.5; t <= last_t + 1e-9; t += 0.5) step(true, t);
    }
};

TEST_F(AccumulatorTest, ASingleSilentHopStaysOutOfTheUtterance) {
    step(true, 0.5);
    step(true, 1.0);
    step(false, 1.5, {}, std::vector<float>(kHop, 0.9f));
    step(true, 2.0);
    step(true, 2.5);
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(acc.buffered_samples(), 4 * kHop);
    // Exactly 2 s of audio is kept at the silence close, which ends with the last speech hop.
    step(false, 3.0);
    step(false, 3.5);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].samples.size(), 32000u);
    EXPECT_TRUE(std::all_of(closed[0].samples.begin(), closed[0].samples.end(), [](float x) { return x == kLoud; }));
    EXPECT_DOUBLE_EQ(closed[0].start, 0.0);
    EXPECT_DOUBLE_EQ(closed[0].end, 2.5);
    EXPECT_FALSE(acc.is_open());
}

TEST_F(AccumulatorTest, AnUtteranceUnderTwoSecondsIsDroppedAtTheSilence) {
    speak_until(1.5);
    step(false, 2.0);
    step(false, 2.5);
    EXPECT_TRUE(closed.empty());
    EXPECT_FALSE(acc.is_open());
    EXPECT_EQ(acc.buffered_samples(), 0u);
    EXPECT_TRUE(logs.contains("[diarize] Utterance too short (1.5s < 2s) — skipping"));
    // The next speech opens a fresh utterance at its own hop.
    step(true, 5.0);
    EXPECT_DOUBLE_EQ(acc.start(), 4.5);
}

struct SilenceCloseCase {
    const char* name;
    std::vector<double> speech;   // times of the speech steps (a hop ends at its step's time)
    std::vector<double> silent;   // times of the non-speech steps; all run in time order
    std::vector<double> changes;  // change times, given with the step at their own time
    double start, end;            // of the utterance the silence closes
    std::size_t samples;
};

class SilenceClose : public AccumulatorTest, public ::testing::WithParamInterface<SilenceCloseCase> {};

// The closing silence is not the speaker's: the utterance ends where its last speech hop does,
// whatever split came before it.
TEST_P(SilenceClose, EndsWithTheLastSpeechHop) {
    const auto& c = GetParam();
    std::vector<std::pair<double, bool>> steps;
    for (double t : c.speech) steps.emplace_back(t, true);
    for (double t : c.silent) steps.emplace_back(t, false);
    std::sort(steps.begin(), steps.end());
    for (auto [t, speech] : steps) {
        std::vector<double> changes;
        for (double x : c.changes)
            if (std::abs(x - t) < 1e-9) changes.push_back(x);
        step(speech, t, changes);
    }
    ASSERT_FALSE(closed.empty());
    EXPECT_FALSE(acc.is_open());
    EXPECT_DOUBLE_EQ(closed.back().start, c.start);
    EXPECT_DOUBLE_EQ(closed.back().end, c.end);
    EXPECT_EQ(closed.back().samples.size(), c.samples);
}

std::vector<double> times(double from, double to) {
    std::vector<double> t;
    for (double x = from; x <= to + 1e-9; x += 0.5) t.push_back(x);
    return t;
}

INSTANTIATE_TEST_SUITE_P(
    Accumulator, SilenceClose,
    ::testing::Values(
        // 3 s of speech from 1.0; the hops of 4.5 and 5.0 are silent.
        SilenceCloseCase{"plain", times(1.5, 4.0), {4.5, 5.0}, {}, 1.0, 4.0, 48000},
        // More silence than the two steps that close it changes nothing.
        SilenceCloseCase{"long_silence", times(1.5, 4.0), times(4.5, 8.0), {}, 1.0, 4.0, 48000},
        // A single silent hop inside stays inside; only the closing ones are cut off.
        SilenceCloseCase{"silent_hop_inside", {0.5, 1.0, 2.0, 2.5, 3.0}, {1.5, 3.5, 4.0}, {}, 0.0, 3.0, 40000},
        // After a change-point split at 4.0 the rest runs from there to its last speech hop.
        SilenceCloseCase{"after_a_change_split", times(0.5, 7.0), {7.5, 8.0}, {4.0}, 4.0, 7.0, 48000}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChangeCase {
    const char* name;
    double last_t;                  // speech from 0 up to here, the change times come with the last hop
    std::vector<double> changes;
    bool splits;
    double split_at;
    std::size_t emitted, tail;      // samples
    std::string line;
};

class ChangePointSplit : public AccumulatorTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangePointSplit, SplitsAtTheEarliestChangeAfterTheStart) {
    const auto& c = GetParam();
    speak_until(c.last_t - 0.5);
    step(true, c.last_t, c.changes);
    if (!c.splits) {
        EXPECT_TRUE(closed.empty());
        return;
    }
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_DOUBLE_EQ(closed[0].start, 0.0);
    EXPECT_DOUBLE_EQ(closed[0].end, c.split_at);
    EXPECT_EQ(closed[0].samples.size(), c.emitted);
    EXPECT_EQ(acc.buffered_samples(), c.tail);
    EXPECT_DOUBLE_EQ(acc.start(), c.split_at);
    EXPECT_TRUE(acc.is_open());
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Accumulator, ChangePointSplit,
    ::testing::Values(
        ChangeCase{"below_soft_cap_earliest", 14.0, {13.5, 12.5}, true, 12.5, 200000, 24000,
                   "[accum] change-split at 12.50s (emitted 12.5s, buffered tail 1.5s)"},
        ChangeCase{"at_the_start_never", 4.0, {0.0}, false, 0, 0, 0, ""},
        ChangeCase{"after_the_step_never", 4.0, {4.5}, false, 0, 0, 0, ""},
        ChangeCase{"at_the_step_time", 4.0, {4.0}, true, 4.0, 64000, 0,
                   "[accum] change-split at 4.00s (emitted 4.0s, buffered tail 0.0s)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SoftCase {
    const char* name;
    std::vector<double> hop_times;   // speech hops; the utterance opens at the first one's start
    std::vector<double> changes;     // with the last hop
    double quiet_at = -1;            // a 100 ms quiet run starting here (seconds from the start)
    double split_at;
    std::string line;
};

std::vector<double> hops_then(std::size_t n, double last) {
    std::vector<double> t;
    for (std::size_t i = 1; i < n; ++i) t.push_back(0.5 * static_cast<double>(i));
    t.push_back(last);
    return t;
}

class SoftSplit : public AccumulatorTest, public ::testing::WithParamInterface<SoftCase> {};

TEST_P(SoftSplit, SplitsAtTheSoftCapAtTheBoundaryInTheLastTwoSeconds) {
    const auto& c = GetParam();
    for (std::size_t i = 0; i < c.hop_times.size(); ++i) {
        const bool last = i + 1 == c.hop_times.size();
        std::vector<float> hop = loud();
        // Samples are placed by count: hop i holds samples i * 8000 .. of the utterance.
        if (c.quiet_at >= 0) {
            const auto at = static_cast<std::size_t>(std::lround(c.quiet_at * 16000));
            for (std::size_t k = 0; k < kHop; ++k) {
                const std::size_t s = i * kHop + k;
                if (s >= at && s < at + 1600) hop[k] = 0.0f;
            }
        }
        step(true, c.hop_times[i], last ? c.changes : std::vector<double>{}, hop);
    }
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_DOUBLE_EQ(closed[0].start, 0.0);
    EXPECT_NEAR(closed[0].end, c.split_at, 1e-9);
    EXPECT_DOUBLE_EQ(acc.start(), closed[0].end);
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Accumulator, SoftSplit,
    ::testing::Values(
        // 30 hops are 240,000 samples: the buffer reaches the cap at wall time 15.2.
        SoftCase{"buffer_cap", hops_then(30, 15.2), {15.0}, -1, 15.0,
                 "[diarize] Soft-split at 15.00s (15.0s emitted, 0.0s tail buffered) — primary=buffer gate=tier4_cp"},
        // 25 hops (200,000 samples) at wall time 20.0; the later of two change points.
        SoftCase{"wall_cap_latest_change", hops_then(25, 20.0), {18.5, 19.5}, -1, 19.5,
                 "[diarize] Soft-split at 19.50s (19.5s emitted, 0.0s tail buffered) — primary=wall gate=tier4_cp"},
        // A quiet run at 14.0-14.1 s of audio, inside the last 2 s: split at its middle.
        SoftCase{"pause", hops_then(30, 15.0), {}, 14.0, 14.05,
                 "[diarize] Soft-split at 14.05s (14.1s emitted, 0.9s tail buffered) — primary=buffer "
                 "gate=tier3_pause"},
        // Pause and change point: the later one.
        SoftCase{"pause_and_change", hops_then(30, 15.0), {14.5}, 14.0, 14.5,
                 "[diarize] Soft-split at 14.50s (14.5s emitted, 0.5s tail buffered) — primary=buffer "
                 "gate=tier3_pause+tier4_cp"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccumulatorTest, AChangeBeforeTheLookBackWaitsForTheHoldsChangePointSplit) {
    speak_until(19.5);
    step(true, 20.0, {17.0});
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_DOUBLE_EQ(closed[0].end, 17.0);
    EXPECT_TRUE(logs.contains("[diarize] Eligible to split (20.0s buffer, 20.0s wall) but no semantic boundary in last "
                              "2.0s — holding (cap 30.0s buffer / 40.0s wall)"));
    EXPECT_TRUE(logs.contains("[accum] change-split at 17.00s (emitted 17.0s, buffered tail 3.0s)"));
}

TEST_F(AccumulatorTest, HoldsAtTheSoftCapUntilTheHardCapCutsAndKeepsTheLastTwoSeconds) {
    speak_until(29.5);
    EXPECT_TRUE(closed.empty());
    // Held from the 30th hop on: the line comes on the 1st, 11th and 21st held step.
    EXPECT_EQ(logs.lines_starting("[diarize] Eligible to split").size(), 3u);
    EXPECT_EQ(acc.hold_count(), 30u);

    step(true, 30.0);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].samples.size(), 480000u);
    EXPECT_DOUBLE_EQ(closed[0].start, 0.0);
    EXPECT_DOUBLE_EQ(closed[0].end, 30.0);
    EXPECT_TRUE(logs.contains("[diarize] HARD CAP force-split (30.0s buffer, 30.0s wall) — no semantic boundary in "
                              "last 2.0s (trigger: hard_cap_buffer)"));
    EXPECT_EQ(acc.buffered_samples(), 32000u);
    EXPECT_DOUBLE_EQ(acc.start(), 28.0);
    EXPECT_TRUE(acc.is_open());
}

struct PauseCase {
    const char* name;
    double start, t;
    std::vector<std::pair<double, int>> quiet;   // (offset from start in s, frames of 10 ms)
    std::optional<double> want;
};

class FindPause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(FindPause, TheLastRunOfFiveQuietFramesAtLeastTwoSecondsIn) {
    const auto& c = GetParam();
    std::vector<float> audio = loud(static_cast<std::size_t>(std::lround((c.t - c.start) * 16000)));
    for (auto [at, frames] : c.quiet) std::fill_n(audio.begin() + std::lround(at * 16000), frames * 160, 0.0f);
    const auto got = utterance_accumulator::find_pause(audio, c.start, c.t);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
        EXPECT_NEAR(*got, *c.want, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Accumulator, FindPause,
    ::testing::Values(PauseCase{"four_frames_no_pause", 0.0, 20.0, {{19.0, 4}}, std::nullopt},
                      PauseCase{"five_frames", 0.0, 20.0, {{19.0, 5}}, 19.025},
                      PauseCase{"the_later_of_two", 0.0, 20.0, {{18.5, 6}, {19.5, 5}}, 19.525},
                      PauseCase{"before_the_look_back", 0.0, 20.0, {{17.0, 20}}, std::nullopt},
                      PauseCase{"open_at_the_end", 0.0, 20.0, {{19.9, 10}}, 19.95},
                      // The look-back starts at 0.875 s, so these runs sit on whole frames.
                      PauseCase{"middle_1_9_s_in", 0.0, 2.875, {{1.875, 5}}, std::nullopt},
                      PauseCase{"middle_2_1_s_in", 0.0, 2.875, {{2.075, 5}}, 2.1},
                      PauseCase{"all_silent", 0.0, 20.0, {{0.0, 2000}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::diarization
