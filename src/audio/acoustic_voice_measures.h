// Per-frame voice measures on 16 kHz mono float audio: pitch by autocorrelation, the
// harmonics-to-noise ratio, order-16 linear prediction, its spectral envelope and the formants
// read from it, and compute_voice_frame, which bundles what speaker identity needs per frame.
//
// Frame grid shared by every acoustic analysis: 400-sample (25 ms) frames every 160 samples
// (10 ms); spectra are 512-point transforms of the Hann-windowed frame, 257 bins 31.25 Hz apart.
// An estimate that cannot be made is nullopt; nothing here fails.
//
// Thread rule: the functions are re-entrant. A VoiceFftScratch belongs to one thread at a time.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct kiss_fftr_state;

namespace qv::audio {

inline constexpr int kSampleRate = 16000;
inline constexpr std::size_t kFrameLen = 400;
inline constexpr std::size_t kHopLen = 160;
inline constexpr std::size_t kFftLen = 512;
inline constexpr std::size_t kFftBins = 257;
inline constexpr float kBinHz = 31.25f;
inline constexpr std::size_t kLpcOrder = 16;

// [a0 = 1, a1 … a16]: the inverse filter A(z) = 1 + a1·z⁻¹ + … + a16·z⁻¹⁶.
using LpcCoefs = std::array<float, kLpcOrder + 1>;

// Symmetric Hann window of 400 points, w[i] = 0.5·(1 − cos(2πi/399)).
std::vector<float> hann_window();

// Pitch in Hz from the first strong autocorrelation peak between lags 41 and
// min(n/2, 228) − 1; only values 16000/lag. nullopt for frames under 84 samples, silence or
// no peak of at least 0.3.
std::optional<float> estimate_f0_autocorr(std::span<const float> frame);

// Harmonics-to-noise ratio in dB around the period of `f0`, always within −30 … ≈19.96 dB.
std::optional<float> estimate_hnr_db(std::span<const float> frame, float f0);

// Order-16 linear prediction of the raw frame (Levinson–Durbin on its autocorrelation).
std::optional<LpcCoefs> estimate_lpc_coefs(std::span<const float> frame);

// The Levinson–Durbin recursion itself, on autocorrelation values R[0…16]; split out so the
// early stop on a zero prediction error can be driven directly.
std::optional<LpcCoefs> lpc_from_autocorrelation(const std::array<float, kLpcOrder + 1>& r);

// Amplitude response of 1/A(z) at 257 points from 0 to 8000 Hz. `coefs` must not be empty.
std::vector<float> lpc_envelope(std::span<const float> coefs);

// Up to three local maxima between 90 and 5000 Hz, ascending, in Hz.
std::vector<float> find_formant_peaks(std::span<const float> envelope);

// F1…F3 from the envelope of `coefs`; nullopt when the envelope has no peak.
std::optional<std::vector<float>> formants_from_lpc(std::span<const float> coefs);

// The FFT workspace of one thread: a forward real 512-point plan and its buffers, reused for
// every frame. Move-only.
class VoiceFftScratch {
public:
    VoiceFftScratch();
    ~VoiceFftScratch();
    VoiceFftScratch(VoiceFftScratch&&) noexcept;
    VoiceFftScratch& operator=(VoiceFftScratch&&) noexcept;

    // Windows the first 400 samples of `frame` with `window`, zero-pads to 512, transforms and
    // fills magnitudes(). Returns false when the transform could not run.
    bool transform(std::span<const float> frame, std::span<const float> window);
    // |X_k| for k = 0…256 of the last transform.
    std::span<const float> magnitudes() const { return magnitudes_; }

private:
    struct PlanFree {
        void operator()(kiss_fftr_state* p) const;
    };
    std::unique_ptr<kiss_fftr_state, PlanFree> plan_;
    std::vector<float> input_;
    std::vector<std::complex<float>> output_;
    std::vector<float> magnitudes_;
};

// The voice values of one frame.
struct VoiceFrameValues {
    std::optional<float> f0;
    std::optional<float> spectral_centroid;
    std::optional<float> spectral_rolloff;
    std::optional<float> spectral_flatness;
    std::optional<float> formant_f1;
    std::optional<float> formant_f2;
    std::optional<float> formant_f3;
    std::optional<float> hnr_db;
    float rms = 0;
    float zcr = 0;
};

// Frames below this RMS count as silence: no pitch, LPC or formants.
inline constexpr float kVoicedRmsFloor = 0.005f;

// Root mean square (over the fixed 400-sample length) and zero crossings per second.
struct EnergyZcr {
    float rms = 0;
    float zcr = 0;
};
EnergyZcr frame_energy_zcr(std::span<const float> frame);

// Σ m_k²: a frame whose spectrum carries no more than kMinSpectralPower has no spectral values.
inline constexpr float kMinSpectralPower = 1e-10f;
float spectral_power(std::span<const float> magnitudes);

// Centroid, 85 % roll-off and flatness of a magnitude spectrum; all absent when its power is
// not above kMinSpectralPower.
struct SpectralShape {
    std::optional<float> centroid;
    std::optional<float> rolloff;
    std::optional<float> flatness;
};
SpectralShape spectral_shape(std::span<const float> magnitudes);

// `frame` and `window` hold at least 400 samples.
VoiceFrameValues compute_voice_frame(std::span<const float> frame, std::span<const float> window,
                                     VoiceFftScratch& scratch);

}  // namespace qv::audio
