/*
 * Checks how boundaries in speech are moved onto natural breaks. Audio is cut into frames of 320
 * samples (20 ms), their RMS levels decide which frames are quiet, and runs of quiet frames that
 * last long enough become gaps. Refinement then snaps boundaries to nearby gap edges or
 * punctuation anchors. It is given hand-written gaps here, so the two halves are checked apart.
 */
#include "audio/boundary_refine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace qv::audio {
namespace {

constexpr std::size_t kFrame = 320;

// Speech at a steady level: a 200 Hz tone (four whole periods per 20 ms frame), every tenth
// frame louder, so no voiced frame falls below mean - std.
std::vector<float> steady_speech(std::size_t frames) {
    std::vector<float> out(frames * kFrame);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float amp = (i / kFrame) % 10 == 0 ? 0.4f : 0.3f;
        out[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * 200.0 * static_cast<double>(i) / 16000.0));
    }
    return out;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<float> zeros(std::size_t n) { return std::vector<float>(n, 0.0f); }

TEST(FrameRms, CompleteFramesOnly) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::size_t frame_len;
        std::vector<float> want;
    };
    std::vector<float> ramp(1000, 0.5f);
    // The negative stretch must come out as a level of 0.25, and the last 40 of the 1000 samples
    // fill no frame.
    std::fill(ramp.begin() + 320, ramp.begin() + 640, -0.25f);
    const Case cases[] = {
        {"partial_last_frame_ignored", ramp, 320, {0.5f, 0.25f, 0.5f}},
        {"empty", {}, 320, {}},
        {"zero_frame_length", ramp, 0, {}},
        {"shorter_than_a_frame", std::vector<float>(100, 1.0f), 320, {}},
        {"mixed_frame", {3.0f, 4.0f}, 2, {static_cast<float>(std::sqrt(12.5))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_rms_for_pcm(c.samples, c.frame_len), c.want);
    }
}

// Gap edges are frame counts times 0.02 s: 50 frames of speech put the start at 1.0, and 10 quiet
// frames just reach the 0.2 s minimum while 9 do not. All-zero audio has no louder part to stand
// out from and gives no gap.
TEST(SilenceGaps, PausesInSteadySpeech) {
    struct Case {
        const char* name;
        std::vector<float> audio;
        std::vector<SilenceGap> want;
    };
    const Case cases[] = {
        {"pause_0_18s_too_short", concat({steady_speech(50), zeros(9 * kFrame), steady_speech(50)}), {}},
        {"pause_0_2s_is_a_gap", concat({steady_speech(50), zeros(10 * kFrame), steady_speech(50)}), {{1.0, 1.2}}},
        {"pause_0_3s", concat({steady_speech(50), zeros(15 * kFrame), steady_speech(50)}), {{1.0, 1.3}}},
        {"two_pauses_in_order",
         concat({steady_speech(20), zeros(12 * kFrame), steady_speech(30), zeros(10 * kFrame), steady_speech(20)}),
         {{0.4, 0.64}, {1.24, 1.44}}},
        // 2 s of speech, 0.35 s of silence and 100 samples that make no whole frame: the gap
        // closes at the frame count (117 frames), not at the 2.35625 s of samples.
        {"ends_in_silence", concat({steady_speech(100), zeros(17 * kFrame + 260)}), {{2.0, 2.34}}},
        {"starts_in_silence", concat({zeros(12 * kFrame), steady_speech(40)}), {{0.0, 0.24}}},
        {"all_zero", zeros(100 * kFrame), {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = detect_silence_gaps(c.audio, 0.2, 1.0);
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].start_s, c.want[i].start_s, 1e-9);
            EXPECT_NEAR(got[i].end_s, c.want[i].end_s, 1e-9);
        }
    }
}

TEST(SilenceGaps, QuietFramesBelowTheSpreadThresholdCount) {
    // Mostly 0.3 with a quiet 0.3 s stretch at 0.01: not digital silence, but far below mean - std.
    auto audio = steady_speech(100);
    // Scaling brings 0.3 down to 0.01, and the two louder frames, 40 and 50, to about 0.013. In
    // amplitude the limit is now about 0.15, so these 15 frames fall below it and the others do
    // not.
    for (std::size_t i = 40 * kFrame; i < 55 * kFrame; ++i) audio[i] *= 0.01f / 0.3f;
    const auto gaps = detect_silence_gaps(audio, 0.2, 1.0);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_NEAR(gaps[0].start_s, 0.8, 1e-9);
    EXPECT_NEAR(gaps[0].end_s, 1.1, 1e-9);
    EXPECT_TRUE(detect_silence_gaps(audio, 0.4, 1.0).empty()) << "shorter than the minimum gap";
}

struct RefineCase {
    const char* name;
    std::vector<double> boundaries;
    std::vector<SilenceGap> gaps;
    // The flag differs between cases, yet anchors with either value attract a boundary.
    std::vector<PunctuationAnchor> anchors;
    std::vector<double> want;
    // Counts snapped boundaries before equal ones are merged, so it can exceed the number left.
    std::size_t moved;
    // Averaged over the moved boundaries alone, and 0 when none moved.
    double mean_shift;
};

class RefineBoundaries : public ::testing::TestWithParam<RefineCase> {};

TEST_P(RefineBoundaries, SnapsToTheNearestBreak) {
    const auto& c = GetParam();
    const auto r = refine_boundaries_with_anchors(c.boundaries, c.gaps, c.anchors, 0.5);
    ASSERT_EQ(r.boundaries.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_DOUBLE_EQ(r.boundaries[i], c.want[i]) << i;
    EXPECT_EQ(r.moved, c.moved);
    EXPECT_NEAR(r.mean_shift_s, c.mean_shift, 1e-9);
}

// Edges 9.70 and 10.305 are 0.300 and 0.305 s from 10.0, and the later one wins because 5 ms is
// within its 10 ms allowance. An anchor only 0.5 microseconds closer than an edge counts as a tie,
// which the edge keeps. When 10.0 and 10.1 both land on 10.25, one boundary remains but both count
// as moved, with a mean of (0.25 + 0.15) / 2 = 0.2. Boundaries at 5.0 and 5.03 collapse to the
// first, and neither counts as moved.
INSTANTIATE_TEST_SUITE_P(
    BoundaryRefine, RefineBoundaries,
    ::testing::Values(
        RefineCase{"closer_later_edge_replaces_first", {10.0}, {{9.0, 9.70}, {10.25, 11.0}}, {}, {10.25}, 1, 0.25},
        RefineCase{"later_edge_within_10ms_wins", {10.0}, {{9.70, 10.305}}, {}, {10.305}, 1, 0.305},
        RefineCase{"edge_keeps_a_tie_with_an_anchor", {10.0}, {{10.20, 10.8}}, {{10.1999995, true}}, {10.20}, 1, 0.2},
        RefineCase{"strictly_closer_anchor_wins", {10.0}, {{10.30, 10.8}}, {{10.1, false}}, {10.1}, 1, 0.1},
        RefineCase{"earlier_anchor_keeps_a_tie", {10.0}, {}, {{9.8, true}, {10.2, false}}, {9.8}, 1, 0.2},
        RefineCase{"nothing_within_tolerance", {10.0}, {{10.6, 11.0}}, {{9.4, false}}, {10.0}, 0, 0.0},
        RefineCase{"tolerance_edge_included", {10.0}, {{10.5, 11.0}}, {}, {10.5}, 1, 0.5},
        RefineCase{"near_duplicates_dropped", {5.0, 5.03}, {}, {}, {5.0}, 0, 0.0},
        RefineCase{"sorted_after_snapping", {12.0, 10.0}, {{11.8, 12.6}}, {{10.2, true}}, {10.2, 11.8}, 2, 0.2},
        RefineCase{"two_boundaries_meet_on_one_edge", {10.0, 10.1}, {{10.25, 11.0}}, {}, {10.25}, 2, 0.2},
        RefineCase{"mean_over_moved_only", {10.0, 20.0, 30.0}, {{10.25, 11.0}}, {{20.15, false}},
                   {10.25, 20.15, 30.0}, 2, 0.2},
        RefineCase{"no_boundaries", {}, {{1.0, 2.0}}, {}, {}, 0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::audio
