// The spectral and voice-quality series of one frame: mel cepstrum and bands, spectral shape,
// chroma, contrast, cepstral peak prominence, harmonic differences, LPC residual measures, the
// normalised amplitude quotient and formant bandwidths and intensities.
//
// Inputs are those of the frame loop: the 257 magnitudes of the windowed, zero-padded 512-point
// transform, the raw 400-sample frame, the optional pitch and the optional LPC coefficients.
// Heavy series (log-mel row, chroma, moments, cepstral peak, harmonic differences, bandwidths)
// are computed only when asked; otherwise they stay absent or empty.
//
// Thread rule: pure functions; a MelFilterbank is read-only once built.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "audio/acoustic_voice_measures.h"

namespace qv::audio {

inline constexpr std::size_t kMelFilters = 26;
inline constexpr std::size_t kMfccCount = 13;
inline constexpr std::size_t kChromaBins = 12;
inline constexpr std::size_t kContrastBands = 7;
inline constexpr std::size_t kBandEnergyBands = 6;

// 26 triangular filters over the 257 bins, 20 Hz to 8000 Hz on the mel scale, and the DCT
// table of the cepstrum. Built once per analysed window.
class MelFilterbank {
public:
    MelFilterbank();
    // The 28 edge bins b_0 … b_27.
    const std::array<std::size_t, kMelFilters + 2>& edge_bins() const { return edges_; }
    // Weight of bin k in filter j.
    float weight(std::size_t j, std::size_t k) const;
    // ln(E_j + 1e-10) with E_j the filter's share of the power spectrum.
    std::array<float, kMelFilters> log_mel(std::span<const float> magnitudes) const;
    // DCT-II of the 26 log-mel values without scaling, 13 coefficients.
    std::vector<float> mfcc(const std::array<float, kMelFilters>& log_mel) const;

private:
    std::array<std::size_t, kMelFilters + 2> edges_{};
    std::array<std::vector<float>, kMelFilters> weights_;   // filter j covers bins [edges_[j], edges_[j+2])
    std::array<std::array<float, kMelFilters>, kMfccCount> dct_{};
};

// The series that need only the spectrum (and, for the harmonic differences, the pitch).
struct SpectralSeriesValues {
    std::vector<float> mfcc;
    std::vector<float> band_energies;
    std::vector<float> log_mel;   // heavy
    std::optional<float> spectral_skewness;   // heavy
    std::optional<float> spectral_kurtosis;   // heavy
    std::optional<float> cpp_db;   // heavy
    std::optional<float> h1_h2_db;   // heavy
    std::optional<float> h1_a3_db;   // heavy
    std::vector<float> chroma;   // heavy
    std::optional<float> spectral_crest;
    std::vector<float> spectral_contrast;
};

// `magnitudes` is a spectrum with power above kMinSpectralPower.
SpectralSeriesValues spectral_series(std::span<const float> magnitudes, const MelFilterbank& bank,
                                     std::optional<float> f0, bool heavy);

// The pieces, each of the 257 magnitudes.
std::vector<float> band_energies(std::span<const float> magnitudes);
std::optional<float> spectral_crest(std::span<const float> magnitudes);
std::vector<float> spectral_contrast(std::span<const float> magnitudes);
struct SpectralMoments {
    std::optional<float> skewness;
    std::optional<float> kurtosis;
};
SpectralMoments spectral_moments(std::span<const float> magnitudes);
std::optional<float> cepstral_peak_prominence_db(std::span<const float> magnitudes);
struct HarmonicDifferences {
    std::optional<float> h1_h2_db;
    std::optional<float> h1_a3_db;
};
HarmonicDifferences harmonic_differences(std::span<const float> magnitudes, float f0);
std::vector<float> chroma(std::span<const float> magnitudes);

// Inverse filtering of the raw frame by its LPC coefficients.
struct LpcResidualValues {
    std::optional<float> residual_rms;
    std::optional<float> residual_flatness;
    std::optional<float> naq;
};
LpcResidualValues lpc_residual_series(std::span<const float> frame, const LpcCoefs& coefs,
                                      std::optional<float> f0);

// −3 dB bandwidth in Hz of the envelope peak at `formant_hz`.
std::optional<float> formant_bandwidth(std::span<const float> envelope, float formant_hz);

// Linear magnitude at the bin nearest `formant_hz`.
std::optional<float> formant_intensity(std::span<const float> magnitudes, float formant_hz);

}  // namespace qv::audio
