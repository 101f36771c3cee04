#include "audio/acoustic_band_series.h"

#include <cmath>

#include <gtest/gtest.h>

#include "audio/acoustic_signals.h"

namespace qv::audio {
namespace {

std::vector<float> single_bin(std::size_t k, float value) {
    std::vector<float> m(kFftBins, 0.0f);
    m[k] = value;
    return m;
}

TEST(SpectralSeries, MelEdgesAndTriangles) {
    const MelFilterbank bank;
    const std::array<std::size_t, 28> want{0,  2,  5,  7,  10, 14, 17,  21,  25,  30,  35,  41,  47,  54,
                                           61, 69, 78, 88, 98, 110, 123, 137, 153, 170, 188, 209, 231, 256};
    EXPECT_EQ(bank.edge_bins(), want);
    // Filter 4 spans bins 10, 14, 17: rising from 0 at the left edge, 1 at the centre, nothing
    // at the right edge.
    EXPECT_EQ(bank.weight(4, 9), 0.0f);
    EXPECT_EQ(bank.weight(4, 10), 0.0f);
    EXPECT_EQ(bank.weight(4, 12), 0.5f);
    EXPECT_EQ(bank.weight(4, 14), 1.0f);
    EXPECT_FLOAT_EQ(bank.weight(4, 15), 2.0f / 3.0f);
    EXPECT_EQ(bank.weight(4, 17), 0.0f);
}

TEST(SpectralSeries, SingleBinSpectrum) {
    const float m = 2.0f;
    const auto mags = single_bin(64, m);   // 2000 Hz
    const auto crest = spectral_crest(mags);
    ASSERT_TRUE(crest.has_value());
    EXPECT_FLOAT_EQ(*crest, 257.0f);
    // Bin 64 is the shared edge of the third and fourth bands.
    EXPECT_EQ(band_energies(mags), (std::vector<float>{0, 0, m, m, 0, 0}));
    const auto moments = spectral_moments(mags);
    EXPECT_FALSE(moments.skewness.has_value());   // no spread around the centre
    EXPECT_FALSE(moments.kurtosis.has_value());
    EXPECT_EQ(chroma(mags).size(), kChromaBins);
}

TEST(SpectralSeries, ContrastAboveNyquistIsAlwaysZero) {
    for (const auto& mags : {single_bin(64, 1.0f), std::vector<float>(kFftBins, 0.3f), single_bin(250, 5.0f)}) {
        const auto c = spectral_contrast(mags);
        ASSERT_EQ(c.size(), kContrastBands);
        EXPECT_EQ(c[6], 0.0f);
    }
    // A flat spectrum has no contrast anywhere. A lone peak in band 3 (bins 51–102, 52 values):
    // the top fifth (10 values) averages 0.1 against a floor of 1e-10.
    for (float v : spectral_contrast(std::vector<float>(kFftBins, 0.3f))) EXPECT_EQ(v, 0.0f);
    EXPECT_NEAR(spectral_contrast(single_bin(64, 1.0f))[3], 180.0f, 1e-2);
}

TEST(SpectralSeries, HarmonicsAreSearchedAroundTheirBins) {
    // f0 200 Hz: H1 in bins 5–7, H2 in bins 12–14 (round(12.8) = 13), A3 in 80–112.
    std::vector<float> m(kFftBins, 0.0f);
    m[4] = 9.0f;   // outside both windows
    m[7] = 1.0f;
    m[11] = 9.0f;
    m[12] = 0.1f;
    m[100] = 0.01f;
    const auto d = harmonic_differences(m, 200.0f);
    ASSERT_TRUE(d.h1_h2_db && d.h1_a3_db);
    EXPECT_FLOAT_EQ(*d.h1_h2_db, 20.0f);
    EXPECT_FLOAT_EQ(*d.h1_a3_db, 40.0f);
    EXPECT_FALSE(harmonic_differences(m, 0.0f).h1_h2_db.has_value());
    m[100] = 0;
    EXPECT_FALSE(harmonic_differences(m, 200.0f).h1_a3_db.has_value());
}

TEST(SpectralSeries, HeavyRowsOnlyWhenAsked) {
    const MelFilterbank bank;
    std::vector<float> mags(kFftBins);
    for (std::size_t k = 0; k < kFftBins; ++k) mags[k] = 1.0f + std::sin(static_cast<float>(k) * 0.3f);
    for (bool heavy : {false, true}) {
        SCOPED_TRACE(heavy);
        const auto v = spectral_series(mags, bank, 200.0f, heavy);
        EXPECT_EQ(v.mfcc.size(), kMfccCount);
        EXPECT_EQ(v.band_energies.size(), kBandEnergyBands);
        EXPECT_EQ(v.spectral_contrast.size(), kContrastBands);
        EXPECT_TRUE(v.spectral_crest.has_value());
        EXPECT_EQ(v.log_mel.size(), heavy ? kMelFilters : 0u);
        EXPECT_EQ(v.chroma.size(), heavy ? kChromaBins : 0u);
        EXPECT_EQ(v.spectral_skewness.has_value(), heavy);
        EXPECT_EQ(v.h1_h2_db.has_value(), heavy);
        if (heavy) {
            // c0 of the unscaled DCT is the plain sum of the log-mel values.
            float sum = 0;
            for (float l : v.log_mel) sum += l;
            EXPECT_NEAR(v.mfcc[0], sum, 1e-3);
            float total = 0;
            for (float c : v.chroma) total += c;
            EXPECT_NEAR(total, 1.0f, 1e-5);
        }
    }
}

TEST(SpectralSeries, CepstralPeakOfAPeriodicSpectrum) {
    // Harmonics of 125 Hz (every 4th bin) put a cepstral peak at quefrency 128 (8 ms).
    std::vector<float> mags(kFftBins, 0.01f);
    for (std::size_t k = 4; k < kFftBins; k += 4) mags[k] = 1.0f;
    const auto cpp = cepstral_peak_prominence_db(mags);
    ASSERT_TRUE(cpp.has_value());
    EXPECT_GT(*cpp, 5.0f);
    const auto flat = cepstral_peak_prominence_db(std::vector<float>(kFftBins, 1.0f));
    ASSERT_TRUE(flat.has_value());
    EXPECT_NEAR(*flat, 0.0f, 1e-3);
}

TEST(SpectralSeries, ResidualMeasuresNeedPitchOnlyForNaq) {
    const auto x = test::vowel(120.0, {700, 1220, 2600}, 1200);
    const auto frame = std::span<const float>(x).subspan(400, kFrameLen);
    const auto coefs = estimate_lpc_coefs(frame);
    ASSERT_TRUE(coefs.has_value());
    const auto without = lpc_residual_series(frame, *coefs, std::nullopt);
    EXPECT_TRUE(without.residual_rms && without.residual_flatness);
    EXPECT_FALSE(without.naq.has_value());
    const auto with = lpc_residual_series(frame, *coefs, 120.0f);
    ASSERT_TRUE(with.naq.has_value());
    EXPECT_GT(*with.naq, 0.0f);
    // Inverse filtering whitens the vowel: the residual is far weaker than the frame.
    float energy = 0;
    for (float v : frame) energy += v * v;
    EXPECT_LT(*with.residual_rms, std::sqrt(energy / 400.0f));
}

TEST(SpectralSeries, FormantBandwidthAndIntensity) {
    // A triangular envelope peak at bin 32 (1000 Hz) falling 0.1 per bin: the −3 dB points
    // sit 3 bins either side.
    std::vector<float> env(kFftBins, 0.0f);
    for (int k = 22; k <= 42; ++k) env[static_cast<std::size_t>(k)] = 1.0f - 0.1f * static_cast<float>(std::abs(k - 32));
    const auto bw = formant_bandwidth(env, 1000.0f);
    ASSERT_TRUE(bw.has_value());
    EXPECT_FLOAT_EQ(*bw, 6 * kBinHz);
    EXPECT_FALSE(formant_bandwidth(std::vector<float>(kFftBins, 0.0f), 1000.0f).has_value());
    // No fall on either side: the bandwidth spans the whole envelope.
    EXPECT_FLOAT_EQ(*formant_bandwidth(std::vector<float>(kFftBins, 1.0f), 1000.0f), 8000.0f);

    const auto mags = single_bin(32, 0.7f);
    EXPECT_EQ(formant_intensity(mags, 1010.0f), 0.7f);
    EXPECT_FALSE(formant_intensity(mags, 8100.0f).has_value());
}

}  // namespace
}  // namespace qv::audio
