/*
 * Checks how a frame series is cut to a time range and condensed into one aggregate. Most inputs
 * are built by hand with a chosen pitch pattern, so expected values can be worked out on paper;
 * the last test uses a series from real analysis in which some columns are empty. Slicing and
 * aggregating share the same range rule but part ways when no frame falls inside: the slice stays
 * empty, while the aggregate borrows the nearest frame for its basic values.
 */
#include "audio/acoustic_frame_series.h"

#include <cmath>

#include <gtest/gtest.h>

#include "audio/acoustic_features.h"
#include "audio/acoustic_signals.h"

namespace qv::audio {
namespace {

// A full series of n frames: rms 0.1·(p+1), zcr 100, the given pitch pattern, and every
// extended value present, so a missing aggregate can only come from the range rules.
FrameSeries series_with_pitch(const std::vector<OptF32>& f0) {
    FrameSeries s;
    s.n_frames = f0.size();
    // The columns must be sized first, since the loop below writes by index.
    FrameSeriesColumns::for_each_series([&](auto member) { (s.*member).resize(f0.size()); });
    for (std::size_t p = 0; p < f0.size(); ++p) {
        s.rms[p] = 0.1f * static_cast<float>(p + 1);
        s.zcr[p] = 100.0f;
        s.f0[p] = f0[p];
        for (auto* opt : {&s.spectral_centroid, &s.spectral_rolloff, &s.spectral_flatness, &s.formant_f1, &s.formant_f2,
                          &s.formant_f3, &s.hnr_db, &s.lpc_residual_rms, &s.lpc_residual_flatness, &s.spectral_skewness,
                          &s.spectral_kurtosis, &s.formant_f1_bw, &s.formant_f2_bw, &s.formant_f3_bw, &s.cpp_db,
                          &s.h1_h2_db, &s.h1_a3_db, &s.spectral_crest, &s.naq, &s.formant_f1_intensity,
                          &s.formant_f2_intensity, &s.formant_f3_intensity}) {
            (*opt)[p] = 0.25f;
        }
        // These replace the 0.25 written by the loop above and so must follow it; they make F2 −
        // F1 come out as 1000.
        s.formant_f2[p] = 1500.0f;
        s.formant_f1[p] = 500.0f;
        // The seven values sum to 21, so their mean is 3 only if the trailing zero is counted.
        s.spectral_contrast[p] = {1, 2, 3, 4, 5, 6, 0};
        s.mfcc[p] = FloatRow(13, static_cast<float>(p));
    }
    return s;
}

constexpr std::optional<float> U = std::nullopt;

TEST(FrameSeriesWindow, RangeOnAMidpointIncludesThatFrame) {
    const auto s = series_with_pitch({200.0f, 210.0f, 220.0f});
    // Both ends of a range are inclusive, so a zero-width range on a midpoint still holds one
    // frame. Frame p has its midpoint at 0.0125 + 0.01·p seconds, worked out from the index, as
    // the helper sets no times.
    const auto slice = s.slice_window(0.0125, 0.0125);
    ASSERT_EQ(slice.n_frames, 1u);
    EXPECT_EQ(slice.frame_midpoints_secs, std::vector<double>{0.0125});
    EXPECT_EQ(slice.f0, std::vector<OptF32>{200.0f});
    EXPECT_EQ(slice.mfcc, std::vector<FloatRow>{FloatRow(13, 0.0f)});

    const auto two = s.slice_window(0.02, 1.0);
    EXPECT_EQ(two.frame_midpoints_secs, (std::vector<double>{0.0225, 0.0325}));
    EXPECT_EQ(two.rms, (std::vector<float>{0.2f, 0.3f}));
    EXPECT_EQ(s.aggregate_over(0.0125, 0.0125).n_frames_aggregated, 1u);
}

TEST(FrameSeriesWindow, RangeBetweenMidpointsFallsBackToTheNearestFrame) {
    const auto s = series_with_pitch({200.0f, 210.0f, 220.0f});
    EXPECT_EQ(s.slice_window(0.013, 0.020).n_frames, 0u);
    // Frame 1, at 0.0225 s, is 0.006 s from the centre, so frame 0 wins.
    const auto a = s.aggregate_over(0.013, 0.020);   // centre 0.0165: frame 0 is 0.004 s away
    EXPECT_EQ(a.n_frames_aggregated, 1u);
    EXPECT_EQ(a.voiced_frames, 1u);
    EXPECT_EQ(a.voiced_fraction, 1.0f);
    EXPECT_FLOAT_EQ(a.rms_mean, 0.1f);
    EXPECT_EQ(a.f0_mean, 200.0f);
    EXPECT_EQ(a.f0_std, 0.0f);
    EXPECT_EQ(a.spectral_centroid, 0.25f);
    // Everything past the base scan looks only inside the range, where nothing is.
    for (float v : {a.formant_f1, a.hnr_db, a.f2_minus_f1, a.cpp_db, a.spectral_crest, a.naq, a.spectral_contrast_mean,
                    a.formant_f1_intensity, a.f0_contour_skewness, a.f0_derivative_mean, a.pitch_slope_hz_per_s,
                    a.jitter_pct, a.energy_slope, a.shimmer_pct, a.reserved}) {
        EXPECT_TRUE(std::isnan(v));
    }
    EXPECT_EQ(a.creaky_frame_count, 0u);
    EXPECT_EQ(a.voice_break_count, 0u);

    // An inverted range holds no frame either; its centre 0.02 s is nearest frame 1.
    EXPECT_EQ(s.slice_window(0.04, 0.0).n_frames, 0u);
    // Frame 1 is 0.0025 s from that centre and frame 0 is 0.0075 s away.
    EXPECT_EQ(s.aggregate_over(0.04, 0.0).f0_mean, 210.0f);
}

TEST(FrameSeriesWindow, VoiceBreaksCountOnlyEnclosedGaps) {
    const auto s = series_with_pitch({U, 100.0f, U, U, 110.0f, 120.0f, U});
    const auto a = s.aggregate_over(0.0, 1.0);
    EXPECT_EQ(a.n_frames_aggregated, 7u);
    EXPECT_EQ(a.voiced_frames, 3u);
    EXPECT_FLOAT_EQ(a.voiced_fraction, 3.0f / 7.0f);
    // The count is of unvoiced frames, not of gaps: the single gap between 100 and 110 Hz is two
    // frames long. The unvoiced frames at the start and end have voiced frames on one side only
    // and do not count.
    EXPECT_EQ(a.voice_break_count, 2u);
    EXPECT_FLOAT_EQ(a.f0_mean, 110.0f);
    // The derivative spans the unvoiced gap: 10 Hz over 0.03 s, then 10 Hz over 0.01 s.
    EXPECT_NEAR(a.f0_derivative_mean, (10.0f / 0.03f + 10.0f / 0.01f) / 2.0f, 0.5f);
    // Jitter is the mean absolute step between successive voiced frames, gaps skipped, as a
    // percentage of mean pitch: steps of 10 and 10 over 110 give about 9.09.
    EXPECT_NEAR(a.jitter_pct, 10.0f / 110.0f * 100.0f, 1e-3);
    EXPECT_TRUE(std::isfinite(a.f0_contour_skewness));
    EXPECT_FLOAT_EQ(a.f2_minus_f1, 1000.0f);
    EXPECT_FLOAT_EQ(a.spectral_contrast_mean, 3.0f);
    EXPECT_FLOAT_EQ(a.energy_slope, 10.0f);   // rms rises 0.1 per 10 ms frame
}

TEST(FrameSeriesWindow, TwoVoicedFramesGiveSlopesButNoSkewness) {
    const auto s = series_with_pitch({100.0f, U, 120.0f});
    const auto a = s.aggregate_over(0.0, 1.0);
    // Skewness needs more than two voiced frames, whereas a slope needs just two.
    EXPECT_TRUE(std::isnan(a.f0_contour_skewness));
    EXPECT_NEAR(a.pitch_slope_hz_per_s, 1000.0f, 0.5f);   // 20 Hz over 0.02 s
    EXPECT_NEAR(a.f0_derivative_mean, 1000.0f, 0.5f);
    EXPECT_EQ(a.voice_break_count, 1u);
}

TEST(FrameSeriesWindow, CreakyFramesByLowPitchOrRoughResidual) {
    // Frame 0 counts for its pitch under 80 Hz and frame 2 for its flatness of 0.9, even though it
    // is unvoiced. Frame 1 meets neither condition, and frame 3 has neither value.
    auto s = series_with_pitch({70.0f, 150.0f, U, U});
    s.lpc_residual_flatness = {0.1f, 0.1f, 0.9f, U};
    EXPECT_EQ(s.aggregate_over(0.0, 1.0).creaky_frame_count, 2u);
}

TEST(FrameSeriesWindow, EmptySeriesGivesZerosButNoPitch) {
    // With no nearest frame to borrow, the aggregate keeps zeros where a range that merely misses
    // the frames yields NaN. Pitch mean and deviation are the exception, so that 0 Hz is not taken
    // for a measurement.
    const FrameSeries s;
    const auto a = s.aggregate_over(0.0, 1.0);
    EXPECT_EQ(a.n_frames_aggregated, 0u);
    EXPECT_TRUE(std::isnan(a.f0_mean));
    EXPECT_TRUE(std::isnan(a.f0_std));
    for (float v : {a.rms_mean, a.voiced_fraction, a.pitch_slope_hz_per_s, a.jitter_pct, a.formant_f1, a.cpp_db,
                    a.spectral_crest, a.f0_derivative_mean, a.reserved}) {
        EXPECT_EQ(v, 0.0f);
    }
    EXPECT_EQ(s.slice_window(0.0, 1.0).n_frames, 0u);
}

TEST(FrameSeriesWindow, VoiceIdentitySeriesLeavesExtendedValuesMissing) {
    auto x = test::vowel(60.0, {700, 1220, 2600}, 8000);
    const auto s = AcousticFeatures::extract_voice_identity_frames_with_threads(x, {});
    ASSERT_GT(s.n_frames, 0u);
    // The column itself is empty here, not filled with empty rows, so code that indexes it by
    // frame number must check its size first.
    EXPECT_TRUE(s.mfcc.empty());
    const auto slice = s.slice_window(0.0, 1.0);
    EXPECT_EQ(slice.mfcc.size(), slice.n_frames);   // padded with empty rows
    EXPECT_TRUE(slice.mfcc.front().empty());
    EXPECT_EQ(slice.spectral_crest.front(), std::nullopt);

    const auto a = s.aggregate_over(0.0, 1.0);
    EXPECT_TRUE(std::isfinite(a.formant_f1));
    for (float v : {a.formant_f1_bw, a.spectral_skewness, a.cpp_db, a.h1_h2_db, a.spectral_contrast_mean,
                    a.spectral_crest, a.naq, a.formant_f1_intensity}) {
        EXPECT_TRUE(std::isnan(v));
    }
    // Only pitch can make a frame creaky here.
    std::uint64_t low = 0;
    // The expected count comes from the series' own pitch values, with missing ones adding
    // nothing. The range 0 to 1 s covers the whole half second of signal, so the two counts see
    // the same frames.
    for (const auto& f : s.f0) low += f && *f < 80.0f;
    EXPECT_EQ(a.creaky_frame_count, low);
}

}  // namespace
}  // namespace qv::audio
