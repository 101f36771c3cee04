// Per-frame voice measures. Everything is 32-bit float arithmetic with sums taken in sample
// order, so the values are the same whichever thread or path computes them. Loops that sum
// over many lags run the lags in the inner loop: each lag keeps its own running sum in sample
// order, and the compiler can vectorise across lags without reordering any sum.
#include "audio/acoustic_voice_measures.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <kiss_fftr.h>

namespace qv::audio {

namespace {

// Pitch lags at 16 kHz: 400 Hz down to about 70 Hz, the range of speaking voices. A wider range
// lets a harmonic or low hum pass for the pitch, a narrower one loses high and deep voices.
constexpr std::size_t kVoiceMinLag = 40;
constexpr std::size_t kVoiceMaxLag = 228;

// cos(ω·j) and sin(ω·j), ω = i·π/256, for the 17 LPC taps, computed with the same float
// operations as the direct formula so the table changes no value.
struct VoiceEnvelopeTable {
    std::array<std::array<float, kLpcOrder + 1>, kFftBins> cos{};
    std::array<std::array<float, kLpcOrder + 1>, kFftBins> sin{};
    VoiceEnvelopeTable() {
        for (std::size_t i = 0; i < kFftBins; ++i) {
            float w = static_cast<float>(i) * std::numbers::pi_v<float> / 256.0f;
            for (std::size_t j = 0; j <= kLpcOrder; ++j) {
                cos[i][j] = std::cos(w * static_cast<float>(j));
                sin[i][j] = std::sin(w * static_cast<float>(j));
            }
        }
    }
};

const VoiceEnvelopeTable& voice_envelope_table() {
    static const VoiceEnvelopeTable table;
    return table;
}

}  // namespace

std::vector<float> hann_window() {
    std::vector<float> w(kFrameLen);
    for (std::size_t i = 0; i < kFrameLen; ++i) {
        w[i] = 0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / 399.0f));
    }
    return w;
}

std::optional<float> estimate_f0_autocorr(std::span<const float> x) {
    const std::size_t n = x.size();
    if (n < 84) return std::nullopt;
    const std::size_t max_lag = std::min(n / 2, kVoiceMaxLag);
    float energy = 0;
    for (float v : x) energy += v * v;
    if (energy < 1e-10f) return std::nullopt;

    std::array<float, kVoiceMaxLag + 1> r{};
    for (std::size_t i = 0; i + kVoiceMinLag < n; ++i) {
        const float xi = x[i];
        const std::size_t last = std::min(max_lag, n - 1 - i);
        for (std::size_t lag = kVoiceMinLag; lag <= last; ++lag) r[lag] += xi * x[i + lag];
    }
    for (std::size_t lag = kVoiceMinLag; lag <= max_lag; ++lag) r[lag] /= energy;

    // The first strong local peak wins, not the highest: a later multiple of the period can
    // correlate as well and would halve the pitch.
    float best = 0;
    std::size_t best_lag = 0;
    for (std::size_t lag = kVoiceMinLag + 1; lag < max_lag; ++lag) {
        if (r[lag] > r[lag - 1] && r[lag] > r[lag + 1] && r[lag] > best) {
            best = r[lag];
            best_lag = lag;
            if (r[lag] > 0.5f) break;
        }
    }
    if (best_lag == 0 || best < 0.3f) return std::nullopt;
    return static_cast<float>(kSampleRate) / static_cast<float>(best_lag);
}

std::optional<float> estimate_hnr_db(std::span<const float> x, float f0) {
    if (!std::isfinite(f0) || f0 <= 0) return std::nullopt;
    const std::size_t n = x.size();
    // In double so a tiny f0 gives a huge period instead of an overflowing integer.
    const double period = std::trunc(static_cast<double>(static_cast<float>(kSampleRate) / f0));
    if (period == 0 || period + 4 >= static_cast<double>(n)) return std::nullopt;
    const auto t = static_cast<std::size_t>(period);
    const std::size_t first = std::max<std::size_t>(t >= 2 ? t - 2 : 0, 1);
    const std::size_t last = std::min(n / 2, t + 2);
    float best = 0;
    for (std::size_t lag = first; lag <= last; ++lag) {
        float l = 0, m = 0;
        for (std::size_t i = 0; i + lag < n; ++i) {
            l += x[i] * x[i];
            m += x[i] * x[i + lag];
        }
        if (l < 1e-10f) continue;
        best = std::max(best, m / l);
    }
    const float r = std::clamp(best, 0.001f, 0.99f);
    return 10.0f * std::log10(r / (1.0f - r));
}

std::optional<LpcCoefs> lpc_from_autocorrelation(const std::array<float, kLpcOrder + 1>& r) {
    if (r[0] < 1e-6f) return std::nullopt;
    LpcCoefs a{};
    a[0] = 1;
    float err = r[0];
    for (std::size_t m = 1; m <= kLpcOrder; ++m) {
        float acc = r[m];
        for (std::size_t j = 1; j < m; ++j) acc += a[j] * r[m - j];
        acc = -acc;
        if (std::fabs(err) < 1e-10f) return std::nullopt;
        const float k = acc / err;
        const LpcCoefs prev = a;
        for (std::size_t j = 1; j < m; ++j) a[j] = prev[j] + k * prev[m - j];
        a[m] = k;
        err *= 1.0f - k * k;
        if (err <= 0) break;
    }
    return a;
}

std::optional<LpcCoefs> estimate_lpc_coefs(std::span<const float> x) {
    std::array<float, kLpcOrder + 1> r{};
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i) {
        const float xi = x[i];
        const std::size_t last = std::min(kLpcOrder, n - 1 - i);
        for (std::size_t k = 0; k <= last; ++k) r[k] += xi * x[i + k];
    }
    return lpc_from_autocorrelation(r);
}

std::vector<float> lpc_envelope(std::span<const float> a) {
    const auto& table = voice_envelope_table();
    std::vector<float> env(kFftBins);
    for (std::size_t i = 0; i < kFftBins; ++i) {
        const float w = static_cast<float>(i) * std::numbers::pi_v<float> / 256.0f;
        float re = 0, im = 0;
        for (std::size_t j = 0; j < a.size(); ++j) {
            const bool tabled = j <= kLpcOrder;
            const float c = tabled ? table.cos[i][j] : std::cos(w * static_cast<float>(j));
            const float s = tabled ? table.sin[i][j] : std::sin(w * static_cast<float>(j));
            re += a[j] * c;
            im += a[j] * s;
        }
        im = -im;
        const float mag = std::sqrt(re * re + im * im);
        env[i] = mag > 1e-10f ? 1.0f / mag : 0.0f;
    }
    return env;
}

std::vector<float> find_formant_peaks(std::span<const float> e) {
    std::vector<float> peaks;
    const std::size_t len = e.size();
    if (len <= 2) return peaks;
    for (std::size_t i = 1; i + 1 < len; ++i) {
        const float f = static_cast<float>(i) * 8000.0f / static_cast<float>(len - 1);
        if (f < 90.0f || f > 5000.0f) continue;
        if (e[i - 1] < e[i] && e[i] > e[i + 1]) {
            peaks.push_back(f);
            if (peaks.size() == 3) break;
        }
    }
    return peaks;
}

std::optional<std::vector<float>> formants_from_lpc(std::span<const float> coefs) {
    auto peaks = find_formant_peaks(lpc_envelope(coefs));
    if (peaks.empty()) return std::nullopt;
    return peaks;
}

void VoiceFftScratch::PlanFree::operator()(kiss_fftr_state* p) const {
    kiss_fftr_free(p);
}

// KissFFT keeps its working buffer inside the plan, so every workspace owns its own plan.
VoiceFftScratch::VoiceFftScratch()
    : plan_(kiss_fftr_alloc(static_cast<int>(kFftLen), 0, nullptr, nullptr)),
      input_(kFftLen, 0.0f),
      output_(kFftBins),
      magnitudes_(kFftBins, 0.0f) {}

VoiceFftScratch::~VoiceFftScratch() = default;
VoiceFftScratch::VoiceFftScratch(VoiceFftScratch&&) noexcept = default;
VoiceFftScratch& VoiceFftScratch::operator=(VoiceFftScratch&&) noexcept = default;

bool VoiceFftScratch::transform(std::span<const float> frame, std::span<const float> window) {
    if (!plan_) return false;
    for (std::size_t i = 0; i < kFrameLen; ++i) input_[i] = frame[i] * window[i];
    std::fill(input_.begin() + kFrameLen, input_.end(), 0.0f);
    // std::complex<float> has the layout of kiss_fft_cpx (two floats, real first).
    kiss_fftr(plan_.get(), input_.data(), reinterpret_cast<kiss_fft_cpx*>(output_.data()));
    for (std::size_t k = 0; k < kFftBins; ++k) magnitudes_[k] = std::hypot(output_[k].real(), output_[k].imag());
    return true;
}

EnergyZcr frame_energy_zcr(std::span<const float> x) {
    float energy = 0;
    for (float v : x) energy += v * v;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if ((x[i] >= 0) != (x[i - 1] >= 0)) ++crossings;
    }
    return {.rms = std::sqrt(energy / static_cast<float>(kFrameLen)),
            .zcr = static_cast<float>(crossings) / 0.025f};
}

float spectral_power(std::span<const float> m) {
    float power = 0;
    for (float v : m) power += v * v;
    return power;
}

SpectralShape spectral_shape(std::span<const float> m) {
    SpectralShape out;
    if (!(spectral_power(m) > kMinSpectralPower)) return out;
    float sum = 0, weighted = 0;
    for (std::size_t k = 0; k < m.size(); ++k) {
        sum += m[k];
        weighted += static_cast<float>(k) * kBinHz * m[k];
    }
    if (sum > 0) {
        out.centroid = weighted / sum;
        const float target = 0.85f * sum;
        float running = 0;
        for (std::size_t k = 0; k < m.size(); ++k) {
            running += m[k];
            if (running >= target) {
                out.rolloff = static_cast<float>(k) * kBinHz;
                break;
            }
        }
    }
    float log_sum = 0, lin_sum = 0;
    std::size_t count = 0;
    for (float v : m) {
        if (v > 1e-10f) {
            log_sum += std::log(v);
            lin_sum += v;
            ++count;
        }
    }
    if (count > 0) {
        const float mean = lin_sum / static_cast<float>(count);
        out.flatness = mean > 0 ? std::exp(log_sum / static_cast<float>(count)) / mean : 0.0f;
    }
    return out;
}

VoiceFrameValues compute_voice_frame(std::span<const float> frame, std::span<const float> window,
                                     VoiceFftScratch& scratch) {
    const auto x = frame.first(kFrameLen);
    VoiceFrameValues v;
    const auto [rms, zcr] = frame_energy_zcr(x);
    v.rms = rms;
    v.zcr = zcr;
    const bool loud = rms > kVoicedRmsFloor;
    if (loud) v.f0 = estimate_f0_autocorr(x);
    if (scratch.transform(x, window)) {
        const auto shape = spectral_shape(scratch.magnitudes());
        v.spectral_centroid = shape.centroid;
        v.spectral_rolloff = shape.rolloff;
        v.spectral_flatness = shape.flatness;
    }
    if (loud) {
        if (auto coefs = estimate_lpc_coefs(x)) {
            if (auto formants = formants_from_lpc(*coefs)) {
                const auto& f = *formants;
                if (f.size() > 0) v.formant_f1 = f[0];
                if (f.size() > 1) v.formant_f2 = f[1];
                if (f.size() > 2) v.formant_f3 = f[2];
            }
        }
    }
    if (v.f0) v.hnr_db = estimate_hnr_db(x, *v.f0);
    return v;
}

}  // namespace qv::audio
