/*
 * Runs the acoustic analysis from raw 16 kHz samples to a summary and a per-frame series. The
 * tests feed synthetic sines, vowels and silence to the extractor and then index into the series
 * by frame number, which works because its columns have equal length. The tests differ in which
 * measures must be present and which absent. The heavy measures also depend on state outside the
 * samples, the audio switches and the recording flag, so both are set before extraction runs.
 */
#include "audio/acoustic_features.h"

#include <gtest/gtest.h>

#include "audio/acoustic_signals.h"
#include "audio/audio_switches.h"
#include "core/llm_priority.h"
#include "support/scoped_switches.h"

namespace qv::audio {
namespace {

// Every one of the 31 series has exactly one entry per frame.
void expect_full_length(const FrameSeries& s) {
    std::size_t index = 0;
    // The visitor receives a pointer to a FrameSeries member, so one body covers columns with
    // different element types. The running index in the trace tells which column failed.
    FrameSeriesColumns::for_each_series([&](auto member) {
        SCOPED_TRACE(index++);
        EXPECT_EQ((s.*member).size(), s.n_frames);
    });
}

struct FramingCase {
    std::size_t samples;
    std::uint64_t frames;
};

TEST(AcousticFeatures, FramesOnlyWholeHops) {
    // A frame holds 400 samples and the next starts 160 later, so the count is (n − 400) / 160 + 1
    // with the division rounded down: 559 gives 0 + 1 and 560 gives 1 + 1. The cases sit on both
    // sides of each step.
    for (auto [n, frames] : {FramingCase{399, 0}, FramingCase{400, 1}, FramingCase{559, 1}, FramingCase{560, 2}}) {
        SCOPED_TRACE(n);
        const auto [summary, series] = AcousticFeatures::extract_with_frames(test::sine(200.0, n));
        EXPECT_EQ(series.n_frames, frames);
        EXPECT_EQ(frame_count(n), frames);
        expect_full_length(series);
        // The summary counts the samples passed in, not those covered by frames: 559 samples last
        // 0.0349375 s although the single frame ends at sample 400.
        EXPECT_EQ(summary.sample_count, n);
        EXPECT_DOUBLE_EQ(summary.duration_secs, static_cast<double>(n) / 16000.0);
    }
}

TEST(AcousticFeatures, ShortWindowHasAnEmptySummary) {
    const auto summary = AcousticFeatures::extract(test::sine(200.0, 399));
    // This is 399 / 16000, so the duration is filled in even when no frame fits, while averages
    // over zero frames come out as 0 and not NaN.
    EXPECT_DOUBLE_EQ(summary.duration_secs, 0.0249375);
    EXPECT_EQ(summary.rms_mean, 0.0f);
    EXPECT_EQ(summary.rms_max, 0.0f);
    EXPECT_EQ(summary.f0_mean, 0.0f);
    EXPECT_EQ(summary.voiced_fraction, 0.0f);
    EXPECT_EQ(summary.zcr_mean, 0.0f);
}

TEST(AcousticFeatures, SilenceLeavesEveryMeasureAbsent) {
    const auto [summary, s] = AcousticFeatures::extract_with_frames(std::vector<float>(16000, 0.0f));
    // (16000 − 400) / 160 is 97.5, rounded down to 97, plus the first frame.
    ASSERT_EQ(s.n_frames, 98u);
    expect_full_length(s);
    for (std::size_t p = 0; p < s.n_frames; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(s.rms[p], 0.0f);
        // Presence is tested here, not value: an optional holding 0.0 would count as present and
        // fail the check.
        EXPECT_FALSE(s.f0[p] || s.spectral_centroid[p] || s.spectral_flatness[p] || s.formant_f1[p] || s.hnr_db[p] ||
                     s.spectral_crest[p] || s.naq[p] || s.lpc_residual_rms[p]);
        EXPECT_TRUE(s.mfcc[p].empty() && s.band_energies[p].empty() && s.spectral_contrast[p].empty() &&
                    s.lpc_coefs[p].empty());
    }
    // The summary has no absent state for these fields, so a pitch of 0 has to be read together
    // with a voiced fraction of 0.
    EXPECT_EQ(summary.voiced_fraction, 0.0f);
    EXPECT_EQ(summary.f0_mean, 0.0f);
    EXPECT_EQ(summary.f0_max, 0.0f);
    EXPECT_EQ(summary.spectral_centroid, 0.0f);
    EXPECT_EQ(summary.spectral_flatness, 0.0f);
}

TEST(AcousticFeatures, SteadyToneIsVoicedThroughout) {
    // 200 Hz: every hop is two whole periods, so every frame starts at the same phase.
    const auto [summary, s] = AcousticFeatures::extract_with_frames(test::sine(200.0, 16000));
    // One period is 80 samples and 16000 / 80 is exactly 200, so plain equality holds and the
    // deviation below is exactly 0.
    for (std::size_t p = 0; p < s.n_frames; ++p) EXPECT_EQ(s.f0[p], 200.0f) << p;
    EXPECT_EQ(summary.f0_mean, 200.0f);
    EXPECT_EQ(summary.f0_std, 0.0f);
    EXPECT_EQ(summary.f0_min, 200.0f);
    EXPECT_EQ(summary.f0_max, 200.0f);
    EXPECT_EQ(summary.voiced_fraction, 1.0f);
    // Over whole periods the RMS of a sine is its amplitude divided by √2, here about 0.354.
    EXPECT_NEAR(summary.rms_mean, 0.5f / std::sqrt(2.0f), 1e-3);
    EXPECT_GT(summary.spectral_centroid, 0.0f);
}

TEST(AcousticFeatures, TonePitchOnlyTakesWholeLags) {
    // 160 Hz moves 0.6 of a period per hop: frames starting at phase 0 (every fifth) find lag
    // 100 exactly; the others lean to lag 99 or 98.
    const auto [summary, s] = AcousticFeatures::extract_with_frames(test::sine(160.0, 16000));
    for (std::size_t p = 0; p < s.n_frames; ++p) {
        ASSERT_TRUE(s.f0[p].has_value()) << p;
        const float f = *s.f0[p];
        // Five hops are 800 samples, or eight whole periods of 100, so phase 0 returns at frames
        // 0, 5, 10 and so on. A shorter lag reads as a higher pitch: 16000 / 98 is about 163.3 Hz,
        // which becomes the summary's maximum.
        if (p % 5 == 0) EXPECT_EQ(f, 160.0f) << p;
        else EXPECT_TRUE(f == 16000.0f / 99.0f || f == 16000.0f / 98.0f) << p << ": " << f;
    }
    EXPECT_EQ(summary.f0_min, 160.0f);
    EXPECT_EQ(summary.f0_max, 16000.0f / 98.0f);
}

TEST(AcousticFeatures, VoicedFrameFillsTheNormalSeries) {
    // The switches are set explicitly because the absence checks at the end rely on the heavy
    // series being off.
    qv::test::ScopedSwitches heavy(AudioSwitches{});
    const auto x = test::vowel(120.0, {700, 1220, 2600}, 4000);
    const auto [summary, s] = AcousticFeatures::extract_with_frames(x);
    const std::size_t p = 10;
    EXPECT_EQ(s.mfcc[p].size(), 13u);
    EXPECT_EQ(s.lpc_coefs[p].size(), 17u);
    EXPECT_EQ(s.band_energies[p].size(), 6u);
    EXPECT_EQ(s.spectral_contrast[p].size(), 7u);
    EXPECT_TRUE(s.formant_f1[p] && s.formant_f2[p] && s.formant_f3[p]);
    EXPECT_TRUE(s.formant_f1_intensity[p] && s.formant_f2_intensity[p] && s.formant_f3_intensity[p]);
    EXPECT_TRUE(s.lpc_residual_rms[p] && s.lpc_residual_flatness[p] && s.spectral_crest[p]);
    EXPECT_TRUE(s.f0[p] && s.naq[p] && s.hnr_db[p]);
    // Heavy series stay out of the default configuration.
    EXPECT_TRUE(s.log_mel[p].empty());
    EXPECT_TRUE(s.chroma[p].empty());
    EXPECT_FALSE(s.spectral_skewness[p] || s.spectral_kurtosis[p] || s.cpp_db[p] || s.h1_h2_db[p] ||
                 s.h1_a3_db[p] || s.formant_f1_bw[p]);
}

// How the switches' texts read is the start-up reader's table.
struct HeavyCase {
    const char* name;
    bool heavy;
    bool live;
    bool recording;
    bool want;
};

class HeavySwitch : public ::testing::TestWithParam<HeavyCase> {};

// The table amounts to heavy && (!recording || live): recording suppresses the heavy series unless
// the live switch is on too, and the live switch alone enables nothing.
TEST_P(HeavySwitch, DecidesTheExpensiveSeries) {
    const auto& c = GetParam();
    qv::test::ScopedSwitches heavy(AudioSwitches{.token_matrix_heavy = c.heavy, .token_matrix_heavy_live = c.live});
    // The flag is global, so it is cleared right after extraction and before the checks; left set,
    // it would carry over into other tests of the same process.
    llm_priority::RECORDING_ACTIVE.store(c.recording);
    const bool got = heavy_series_enabled();
    const auto [summary, s] = AcousticFeatures::extract_with_frames(test::vowel(120.0, {700, 1220, 2600}, 1200));
    llm_priority::RECORDING_ACTIVE.store(false);

    EXPECT_EQ(got, c.want);
    const std::size_t p = 3;
    EXPECT_EQ(s.log_mel[p].size(), c.want ? 26u : 0u);
    EXPECT_EQ(s.chroma[p].size(), c.want ? 12u : 0u);
    EXPECT_EQ(s.cpp_db[p].has_value(), c.want);
    EXPECT_EQ(s.spectral_skewness[p].has_value(), c.want);
    EXPECT_EQ(s.h1_h2_db[p].has_value(), c.want);
    EXPECT_EQ(s.formant_f1_bw[p].has_value(), c.want);
    EXPECT_EQ(s.mfcc[p].size(), 13u);
    EXPECT_TRUE(s.spectral_crest[p].has_value());
}

// The last argument makes each case's name the test's suffix, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    AcousticFeatures, HeavySwitch,
    ::testing::Values(HeavyCase{"neither_set", false, false, false, false},
                      HeavyCase{"heavy_idle", true, false, false, true},
                      HeavyCase{"heavy_recording", true, false, true, false},
                      HeavyCase{"heavy_recording_live", true, true, true, true},
                      HeavyCase{"live_without_heavy", false, true, false, false},
                      HeavyCase{"live_without_heavy_recording", false, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::audio
