/*
 * Checks the measures taken from one 400-sample voice frame: pitch by autocorrelation,
 * harmonics-to-noise ratio, spectral shape, and formants read from a linear-prediction envelope.
 * The inputs are tones, hand-made spectra and synthetic vowels with known answers. Formants pass
 * through a chain from frame to coefficients to envelope to peaks, and the vowel cases check the
 * stages as well as the combined call. A measure that cannot be taken comes back as an empty
 * optional rather than as zero.
 */
#include "audio/acoustic_voice_measures.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "audio/acoustic_signals.h"

namespace qv::audio {
namespace {

struct PitchCase {
    const char* name;
    double sine_hz;
    float want_f0;
};

class PitchOfSine : public ::testing::TestWithParam<PitchCase> {};

// Only lags of whole samples are reachable, and the first strong peak wins.
TEST_P(PitchOfSine, LandsOnTheExpectedLag) {
    const auto frame = test::sine(GetParam().sine_hz, kFrameLen);
    const auto f0 = estimate_f0_autocorr(frame);
    ASSERT_TRUE(f0.has_value());
    EXPECT_FLOAT_EQ(*f0, GetParam().want_f0);
}

INSTANTIATE_TEST_SUITE_P(
    Voice, PitchOfSine,
    ::testing::Values(PitchCase{"exact_lag_160hz", 160.0, 160.0f}, PitchCase{"exact_lag_200hz", 200.0, 200.0f},
                      // period 32 is below the first lag; its multiple 64 is found
                      PitchCase{"below_min_lag_500hz", 500.0, 250.0f},
                      // whole-frame normalisation tilts the peak to the shorter lag 127
                      PitchCase{"tilted_125hz", 125.0, 16000.0f / 127.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VoiceMeasures, PitchNeedsEnoughSamplesAndEnergy) {
    // These lengths only just exceed the 80-sample period of 200 Hz, which is too little to accept
    // a pitch.
    for (std::size_t n : {81u, 82u, 83u}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(estimate_f0_autocorr(test::sine(200.0, n)).has_value());
    }
    EXPECT_FALSE(estimate_f0_autocorr(std::vector<float>(kFrameLen, 0.0f)).has_value());
    EXPECT_FALSE(estimate_f0_autocorr(std::vector<float>(kFrameLen, 1e-7f)).has_value());
}

TEST(VoiceMeasures, HnrOfAPureToneIsClampedAtTheTop) {
    const auto frame = test::sine(160.0, kFrameLen);
    const auto hnr = estimate_hnr_db(frame, 160.0f);
    ASSERT_TRUE(hnr.has_value());
    // A pure tone has a correlation r near 1, where r / (1 - r) grows without bound. Holding r at
    // 0.99 gives 10 * log10(99), about 19.96 dB.
    EXPECT_NEAR(*hnr, 10.0f * std::log10(0.99f / 0.01f), 1e-4);
}

TEST(VoiceMeasures, HnrRefusesUnusablePitch) {
    const auto frame = test::sine(160.0, kFrameLen);
    // Infinity gives a period of zero, 1e-30 one far longer than the frame, and 16000 / 397 one of
    // 397 samples, which leaves an overlap of only 3.
    for (float f0 : {0.0f, -100.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                     1e-30f, 16000.0f / 397.0f}) {
        SCOPED_TRACE(f0);
        EXPECT_FALSE(estimate_hnr_db(frame, f0).has_value());
    }
    // A period of one sample starts the lag search at 1 instead of underflowing.
    const auto top = estimate_hnr_db(frame, 16000.0f);
    ASSERT_TRUE(top.has_value());
    EXPECT_GE(*top, -30.0f);
    EXPECT_LE(*top, 19.97f);
}

TEST(VoiceMeasures, SilentFrameHasOnlyZeroEnergyAndCrossings) {
    VoiceFftScratch scratch;
    const auto window = hann_window();
    const std::vector<float> zeros(kFrameLen, 0.0f);
    const auto v = compute_voice_frame(zeros, window, scratch);
    EXPECT_EQ(v.rms, 0.0f);
    EXPECT_EQ(v.zcr, 0.0f);   // zero counts as non-negative: no crossing
    // This asks whether the optionals hold a value, so a stored 0.0 would fail too.
    EXPECT_FALSE(v.f0 || v.spectral_centroid || v.spectral_rolloff || v.spectral_flatness || v.formant_f1 ||
                 v.formant_f2 || v.formant_f3 || v.hnr_db);
}

TEST(VoiceMeasures, ToneFrameCarriesEveryVoiceValue) {
    VoiceFftScratch scratch;
    const auto window = hann_window();
    const auto v = compute_voice_frame(test::sine(160.0, kFrameLen), window, scratch);
    EXPECT_NEAR(v.rms, 0.5f / std::sqrt(2.0f), 1e-3);
    // 8 crossings in 25 ms are 320 per second, and the tolerance of 40 allows one crossing more or
    // less.
    EXPECT_NEAR(v.zcr, 8.0f / 0.025f, 1.0f / 0.025f);   // 4 periods, 2 crossings each
    EXPECT_EQ(v.f0, 160.0f);
    ASSERT_TRUE(v.spectral_centroid && v.spectral_rolloff && v.spectral_flatness && v.hnr_db);
    EXPECT_NEAR(*v.spectral_centroid, 160.0f, 40.0f);
    EXPECT_NEAR(*v.spectral_rolloff, 187.5f, kBinHz);   // the tone's bin and its window skirt
    EXPECT_GT(*v.spectral_flatness, 0.0f);
    EXPECT_LT(*v.spectral_flatness, 0.2f);
}

TEST(VoiceMeasures, RolloffAndCentroidOfASingleBin) {
    std::vector<float> m(kFftBins, 0.0f);
    m[64] = 3.0f;
    const auto shape = spectral_shape(m);
    EXPECT_EQ(shape.rolloff, 2000.0f);
    EXPECT_EQ(shape.centroid, 2000.0f);
    // A flatness of 1 fits means taken over the non-zero bins alone: with one such bin, the
    // geometric and arithmetic means are equal.
    EXPECT_EQ(shape.flatness, 1.0f);
    EXPECT_FALSE(spectral_shape(std::vector<float>(kFftBins, 0.0f)).centroid.has_value());
}

TEST(VoiceMeasures, LevinsonStopsWhenThePredictionErrorReachesZero) {
    // R = [1, 0, 0, 1, 0, …]: the first two steps change nothing, the third predicts exactly.
    std::array<float, kLpcOrder + 1> r{};
    r[0] = 1;
    r[3] = 1;
    // At the third step the reflection coefficient is -1 and the error becomes 1 * (1 - 1) = 0.
    // Another step would divide by that zero, so the coefficients found so far are the answer, not
    // a failure.
    const auto a = lpc_from_autocorrelation(r);
    ASSERT_TRUE(a.has_value());
    LpcCoefs want{};
    want[0] = 1;
    want[3] = -1;
    EXPECT_EQ(*a, want);

    std::array<float, kLpcOrder + 1> quiet{};
    quiet[0] = 1e-7f;
    EXPECT_FALSE(lpc_from_autocorrelation(quiet).has_value());
}

struct VowelCase {
    const char* name;
    std::vector<double> formants;
};

class FormantsOfVowel : public ::testing::TestWithParam<VowelCase> {};

TEST_P(FormantsOfVowel, EnvelopePeaksSitOnTheResonances) {
    const auto x = test::vowel(120.0, GetParam().formants, 1200);
    const auto frame = std::span<const float>(x).subspan(400, kFrameLen);
    const auto coefs = estimate_lpc_coefs(frame);
    ASSERT_TRUE(coefs.has_value());
    EXPECT_EQ((*coefs)[0], 1.0f);

    const auto env = lpc_envelope(*coefs);
    ASSERT_EQ(env.size(), kFftBins);
    const auto formants = formants_from_lpc(*coefs);
    ASSERT_TRUE(formants.has_value());
    ASSERT_EQ(formants->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR((*formants)[i], GetParam().formants[i], 100.0);
        // Peaks are read off the 31.25 Hz grid of the envelope.
        EXPECT_EQ(std::fmod((*formants)[i], kBinHz), 0.0f);
    }
    EXPECT_EQ(*formants, find_formant_peaks(env));
}

INSTANTIATE_TEST_SUITE_P(Voice, FormantsOfVowel,
                         ::testing::Values(VowelCase{"open_a", {700, 1220, 2600}},
                                           VowelCase{"close_i", {300, 2300, 3000}},
                                           VowelCase{"back_u", {350, 900, 2400}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VoiceMeasures, FormantPeaksKeepToTheSpeechBandAndThree) {
    // A peak needs a neighbour on both sides, so two values cannot hold one.
    EXPECT_TRUE(find_formant_peaks(std::vector<float>{1, 2}).empty());
    EXPECT_FALSE(formants_from_lpc(std::vector<float>{1.0f}).has_value());   // flat envelope

    std::vector<float> env(kFftBins, 1.0f);
    // These bins lie at 62.5, 312.5, 625, 937.5, 1250 and 5312.5 Hz. Bin 40 is inside the band as
    // well, but three lower peaks have already been taken.
    for (std::size_t bin : {2u, 10u, 20u, 30u, 40u, 170u}) env[bin] = 2.0f;   // 62.5 Hz is below the band
    EXPECT_EQ(find_formant_peaks(env), (std::vector<float>{312.5f, 625.0f, 937.5f}));
    std::vector<float> high(kFftBins, 1.0f);
    high[161] = 2.0f;   // 5031.25 Hz, above the band
    EXPECT_TRUE(find_formant_peaks(high).empty());
}

}  // namespace
}  // namespace qv::audio
