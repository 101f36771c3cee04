// Spectral and voice-quality series of one frame. Sums run in bin (or sample) order in 32-bit
// float; the tables below hold values computed with the same operations as the formulas they
// replace, so they change speed, not results.
#include "audio/acoustic_band_series.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace qv::audio {

namespace {

// Mel here is 2595·log10(1 + f/700); the MelFilterbank constructor inverts the same formula, so
// these limits and that inverse must change together.
constexpr float kSpectralMelLow = 31.748478f;    // mel(20 Hz)
constexpr float kSpectralMelHigh = 2840.0232f;   // mel(8000 Hz)

// Cepstral peak search range: quefrencies 40…200 (2.5–12.5 ms, pitch 80–400 Hz).
constexpr std::size_t kSpectralCepFirst = 40;
constexpr std::size_t kSpectralCepLast = 200;

// Both ends are searched, hence the + 1: 200 − 40 + 1 = 161 quefrencies.
constexpr std::size_t kSpectralCepCount = kSpectralCepLast - kSpectralCepFirst + 1;

// cos(2π·q·k/512) laid out [k][q − 40], so the cepstrum can run the quefrencies in the inner
// loop (each keeps its own sum in bin order) and vectorise.
using SpectralCepTable = std::array<std::array<float, kSpectralCepCount>, kFftBins>;
// Built on the first call and then shared read-only; the language makes that first initialisation
// of a function-local static thread-safe. The table holds 257 × 161 floats, so it is built on the
// heap rather than on a worker's stack.
const SpectralCepTable& spectral_cep_cos() {
    static const auto table = [] {
        auto t = std::make_unique<SpectralCepTable>();
        for (std::size_t k = 0; k < kFftBins; ++k) {
            for (std::size_t q = kSpectralCepFirst; q <= kSpectralCepLast; ++q) {
                // The cosine repeats every 512 steps, so the product is reduced in exact integers
                // before the conversion: q = 200, k = 256 gives 51200 % 512 = 0 and a cosine of
                // exactly 1.
                const auto phase = static_cast<double>((q * k) % kFftLen);
                (*t)[k][q - kSpectralCepFirst] = static_cast<float>(std::cos(2.0 * std::numbers::pi * phase / 512.0));
            }
        }
        return t;
    }();
    return *table;
}

// Pitch class of every bin, −1 for bins that chroma skips.
const std::array<int, kFftBins>& spectral_chroma_class() {
    static const auto table = [] {
        std::array<int, kFftBins> t{};
        // Bin 0 is 0 Hz, whose logarithm is not finite, so it is marked as skipped before the loop
        // starts at 1.
        t[0] = -1;
        for (std::size_t k = 1; k < kFftBins; ++k) {
            const float f = static_cast<float>(k) * kBinHz;
            if (f < 30.0f) {
                t[k] = -1;
                continue;
            }
            // Semitones are counted from C0 (16.35 Hz), so class 0 is C. Bin 14 at 437.5 Hz lies
            // 56.9 semitones up, rounds to 57 and falls in class 9, an A. The double modulo keeps
            // the class in 0…11 even for a negative count.
            const auto semitone = static_cast<long>(std::round(12.0f * std::log2(f / 16.35f)));
            t[k] = static_cast<int>(((semitone % 12) + 12) % 12);
        }
        return t;
    }();
    return table;
}

// The range is inclusive and clipped to the spectrum. A range wholly outside it gives 0, which
// harmonic_differences reads as "no harmonic there".
float spectral_max_over(std::span<const float> m, long first, long last) {
    float best = 0;
    for (long k = std::max(first, 0L); k <= std::min(last, static_cast<long>(kFftBins) - 1); ++k) {
        best = std::max(best, m[static_cast<std::size_t>(k)]);
    }
    return best;
}

}  // namespace

// The 28 edges are equally spaced in mel and floored to bins. The first three come out as 0, 2 and
// 5, so filter 0 gets the weights 0, 1/2, 1, 2/3, 1/3 for bins 0…4: rising to the centre edge,
// falling towards the right one.
MelFilterbank::MelFilterbank() {
    for (std::size_t i = 0; i < edges_.size(); ++i) {
        const float mel = kSpectralMelLow + (kSpectralMelHigh - kSpectralMelLow) * static_cast<float>(i) / 27.0f;
        const float hz = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
        const float bin = std::floor(hz * 2.0f * 256.0f / 16000.0f);
        // The clamp to 0…256 keeps log_mel, which indexes the spectrum from these edges, inside
        // the 257 magnitudes.
        edges_[i] = std::min<std::size_t>(256, static_cast<std::size_t>(std::max(bin, 0.0f)));
    }
    for (std::size_t j = 0; j < kMelFilters; ++j) {
        const std::size_t l = edges_[j], c = edges_[j + 1], r = edges_[j + 2];
        auto& w = weights_[j];
        w.assign(r > l ? r - l : 0, 0.0f);
        for (std::size_t k = l; k < r; ++k) {
            // Neither division can be by zero when edges coincide: this branch needs l <= k < c,
            // the other c <= k < r.
            if (k < c) w[k - l] = static_cast<float>(k - l) / static_cast<float>(c - l);
            else w[k - l] = static_cast<float>(r - k) / static_cast<float>(r - c);
        }
    }
    for (std::size_t q = 0; q < kMfccCount; ++q) {
        for (std::size_t j = 0; j < kMelFilters; ++j) {
            // Row q = 0 is all ones, so the first coefficient is the plain sum of the log-mel
            // values and follows the frame's level.
            dct_[q][j] = std::cos(std::numbers::pi_v<float> / 26.0f * (static_cast<float>(j) + 0.5f) *
                                  static_cast<float>(q));
        }
    }
}

float MelFilterbank::weight(std::size_t j, std::size_t k) const {
    const std::size_t l = edges_[j];
    // The k < l test must come first: k − l is unsigned and would wrap to a huge value for bins
    // left of the filter.
    if (k < l || k - l >= weights_[j].size()) return 0.0f;
    return weights_[j][k - l];
}

// Weights are applied to squared magnitudes. The 1e-10 keeps the logarithm finite: a filter that
// gathers no energy gives about −23.03 instead of minus infinity.
std::array<float, kMelFilters> MelFilterbank::log_mel(std::span<const float> m) const {
    std::array<float, kMelFilters> out{};
    for (std::size_t j = 0; j < kMelFilters; ++j) {
        const std::size_t l = edges_[j];
        float e = 0;
        for (std::size_t i = 0; i < weights_[j].size(); ++i) e += weights_[j][i] * (m[l + i] * m[l + i]);
        out[j] = std::log(e + 1e-10f);
    }
    return out;
}

std::vector<float> MelFilterbank::mfcc(const std::array<float, kMelFilters>& log_mel) const {
    std::vector<float> c(kMfccCount, 0.0f);
    for (std::size_t q = 0; q < kMfccCount; ++q) {
        float acc = 0;
        for (std::size_t j = 0; j < kMelFilters; ++j) acc += log_mel[j] * dct_[q][j];
        c[q] = acc;
    }
    return c;
}

// Each value is the square root of the summed squares, so it grows linearly with the signal's
// amplitude. At 31.25 Hz per bin the bands meet at 500, 1000, 2000, 3000 and 4500 Hz. The loops
// read up to bin 256, so the span must hold all 257 magnitudes.
std::vector<float> band_energies(std::span<const float> m) {
    // Inclusive bin ranges: the edge bins belong to both neighbouring bands.
    static constexpr std::array<std::pair<std::size_t, std::size_t>, kBandEnergyBands> kBands{
        {{0, 16}, {16, 32}, {32, 64}, {64, 96}, {96, 144}, {144, 256}}};
    std::vector<float> out;
    out.reserve(kBandEnergyBands);
    for (auto [lo, hi] : kBands) {
        float e = 0;
        for (std::size_t k = lo; k <= hi; ++k) e += m[k] * m[k];
        out.push_back(std::sqrt(e));
    }
    return out;
}

// The ratio is 1 for a flat spectrum and 257 when a single bin carries everything. A mean under
// 1e-10 gives no value, which also avoids dividing by zero for silence.
std::optional<float> spectral_crest(std::span<const float> m) {
    float sum = 0, peak = 0;
    for (float v : m) {
        sum += v;
        peak = std::max(peak, v);
    }
    const float mean = sum / static_cast<float>(kFftBins);
    if (mean < 1e-10f) return std::nullopt;
    return peak / mean;
}

// For each band, the level in dB of its strongest fifth of bins over its weakest fifth. The
// 200–400 Hz band covers bins 6…12, seven values, so n is 1; the 3200–6400 Hz band covers bins
// 102…204, 103 values, so n is 20.
std::vector<float> spectral_contrast(std::span<const float> m) {
    static constexpr std::array<float, kContrastBands + 1> kEdges{200, 400, 800, 1600, 3200, 6400, 8000, 16000};
    std::vector<float> out;
    out.reserve(kContrastBands);
    std::vector<float> band;
    for (std::size_t i = 0; i < kContrastBands; ++i) {
        const auto lo = static_cast<std::size_t>(kEdges[i] / kBinHz);
        const auto hi = std::min<std::size_t>(static_cast<std::size_t>(kEdges[i + 1] / kBinHz), 256);
        // Pushing a zero instead of skipping keeps the row at seven entries, so an index means the
        // same band in every frame.
        if (hi <= lo + 1) {
            out.push_back(0.0f);   // the band above Nyquist, always
            continue;
        }
        band.clear();
        // The floor keeps the valley mean above zero, so the ratio and its logarithm stay finite
        // even with empty bins.
        for (std::size_t k = lo; k <= hi; ++k) band.push_back(std::max(m[k], 1e-10f));
        // Only the n smallest and n largest matter, each summed in ascending order.
        const std::size_t n = std::max<std::size_t>(band.size() / 5, 1);
        const auto low_end = band.begin() + static_cast<std::ptrdiff_t>(n);
        const auto high_begin = band.end() - static_cast<std::ptrdiff_t>(n);
        // The first partition puts the n smallest values in front; the second works only on what
        // follows them and so leaves them in place. At least three values are present here and n
        // is at most a fifth of them or 1, so the two groups never overlap.
        std::nth_element(band.begin(), low_end, band.end());
        std::sort(band.begin(), low_end);
        if (high_begin > low_end) std::nth_element(low_end, high_begin, band.end());
        std::sort(high_begin, band.end());
        float valley = 0, peak = 0;
        for (std::size_t k = 0; k < n; ++k) valley += band[k];
        for (std::size_t k = band.size() - n; k < band.size(); ++k) peak += band[k];
        valley /= static_cast<float>(n);
        peak /= static_cast<float>(n);
        out.push_back(20.0f * std::log10(peak / valley));
    }
    return out;
}

// The magnitudes, divided by their sum, are treated as a probability distribution over frequency
// in Hz. The mean must be complete before the second pass can take deviations from it. Kurtosis is
// the plain fourth-moment ratio, 3 for a normal distribution, not the excess form.
SpectralMoments spectral_moments(std::span<const float> m) {
    float sum = 0;
    for (float v : m) sum += v;
    if (sum < 1e-10f) return {};
    float mu = 0;
    for (std::size_t k = 0; k < m.size(); ++k) mu += (m[k] / sum) * (static_cast<float>(k) * kBinHz);
    float var = 0, m3 = 0, m4 = 0;
    for (std::size_t k = 0; k < m.size(); ++k) {
        const float p = m[k] / sum;
        const float d = static_cast<float>(k) * kBinHz - mu;
        var += p * d * d;
        m3 += p * d * d * d;
        m4 += p * d * d * d * d;
    }
    // With all weight in one bin the spread is zero and both ratios would divide by it, so both
    // values stay absent.
    if (var < 1e-10f) return {};
    return {.skewness = m3 / std::pow(var, 1.5f), .kurtosis = m4 / (var * var)};
}

// Takes the highest cepstral value in the search range and measures how far it stands above a
// straight line fitted through all 161 values. The log spectrum is floored at 1e-5 so that empty
// bins do not drive the sums to minus infinity.
std::optional<float> cepstral_peak_prominence_db(std::span<const float> m) {
    std::array<float, kFftBins> log_mag{};
    for (std::size_t k = 0; k < kFftBins; ++k) log_mag[k] = std::log(std::max(m[k], 1e-5f));
    // Only the searched quefrencies are needed: the peak and the line both use 40…200.
    const auto& cos_table = spectral_cep_cos();
    constexpr std::size_t kCount = kSpectralCepCount;
    std::array<float, kCount> cep{};
    for (std::size_t k = 0; k < kFftBins; ++k) {
        const float l = log_mag[k];
        const auto& row = cos_table[k];
        for (std::size_t i = 0; i < kCount; ++i) cep[i] += l * row[i];
    }
    for (float& c : cep) c /= 256.0f;
    std::size_t peak_i = 0;
    for (std::size_t i = 1; i < kCount; ++i) {
        // The strict comparison keeps the lowest quefrency on a tie.
        if (cep[i] > cep[peak_i]) peak_i = i;
    }
    // The line fit runs in double: Σq² of 161 points is past float's exact integers.
    double sq = 0, sc = 0, sqc = 0, sqq = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
        const double q = static_cast<double>(i + kSpectralCepFirst);
        sq += q;
        sc += cep[i];
        sqc += q * cep[i];
        sqq += q * q;
    }
    const double n = static_cast<double>(kCount);
    const double denom = n * sqq - sq * sq;
    if (std::fabs(denom) < 1e-10) return std::nullopt;
    const double slope = (n * sqc - sq * sc) / denom;
    const double intercept = (sc - slope * sq) / n;
    const double q_peak = static_cast<double>(peak_i + kSpectralCepFirst);
    const float above = cep[peak_i] - static_cast<float>(slope * q_peak + intercept);
    // The height is a difference of natural logarithms, so the exponential turns it into an
    // amplitude ratio before the dB step: 0.5 becomes about 4.34 dB. An exponential that overflows
    // or reaches zero makes the result infinite, and it is dropped below.
    const float db = 20.0f * std::log10(std::exp(above));
    if (!std::isfinite(db)) return std::nullopt;
    return db;
}

HarmonicDifferences harmonic_differences(std::span<const float> m, float f0) {
    if (!std::isfinite(f0) || f0 <= 0) return {};
    // Each harmonic is the maximum over its nearest bin and one neighbour on either side, since a
    // pitch seldom falls on a bin centre. For 200 Hz the first harmonic is at 6.4, so bins 5…7;
    // the second at 12.8, so bins 12…14.
    const auto h1_bin = static_cast<long>(std::round(f0 / kBinHz));
    const auto h2_bin = static_cast<long>(std::round(2.0f * f0 / kBinHz));
    const float h1 = spectral_max_over(m, h1_bin - 1, h1_bin + 1);
    const float h2 = spectral_max_over(m, h2_bin - 1, h2_bin + 1);
    const float a3 = spectral_max_over(m, 80, 112);   // 2500–3500 Hz
    HarmonicDifferences out;
    if (h1 >= 1e-10f && h2 >= 1e-10f) out.h1_h2_db = 20.0f * std::log10(h1 / h2);
    // Each difference depends on its own pair of levels, so one can be present while the other is
    // absent.
    if (h1 >= 1e-10f && a3 >= 1e-10f) out.h1_a3_db = 20.0f * std::log10(h1 / a3);
    return out;
}

std::vector<float> chroma(std::span<const float> m) {
    const auto& classes = spectral_chroma_class();
    std::vector<float> out(kChromaBins, 0.0f);
    float total = 0;
    for (std::size_t k = 1; k < kFftBins; ++k) {
        if (classes[k] < 0) continue;
        const float p = m[k] * m[k];
        out[static_cast<std::size_t>(classes[k])] += p;
        total += p;
    }
    // Normally the 12 shares sum to 1. At a total of 1e-10 or less the raw sums are kept, so
    // silence gives a row of zeros rather than a division by zero.
    if (total > 1e-10f) {
        for (float& v : out) v /= total;
    }
    return out;
}

SpectralSeriesValues spectral_series(std::span<const float> m, const MelFilterbank& bank, std::optional<float> f0,
                                     bool heavy) {
    SpectralSeriesValues out;
    const auto lm = bank.log_mel(m);   // the cepstrum needs it even when the row is not kept
    out.mfcc = bank.mfcc(lm);
    out.band_energies = band_energies(m);
    out.spectral_crest = spectral_crest(m);
    out.spectral_contrast = spectral_contrast(m);
    // Only the light series are filled by this point; the heavy ones keep their empty or absent
    // defaults.
    if (!heavy) return out;
    out.log_mel.assign(lm.begin(), lm.end());
    const auto moments = spectral_moments(m);
    out.spectral_skewness = moments.skewness;
    out.spectral_kurtosis = moments.kurtosis;
    out.cpp_db = cepstral_peak_prominence_db(m);
    if (f0) {
        const auto diffs = harmonic_differences(m, *f0);
        out.h1_h2_db = diffs.h1_h2_db;
        out.h1_a3_db = diffs.h1_a3_db;
    }
    out.chroma = chroma(m);
    return out;
}

// Runs the prediction-error filter over the frame: the current sample enters with weight 1, a[0]
// is not read, and a[1]… are added, not subtracted, so the coefficients must follow that sign
// convention.
LpcResidualValues lpc_residual_series(std::span<const float> x, const LpcCoefs& a, std::optional<float> f0) {
    const std::size_t n = x.size();
    std::vector<float> e(n);
    for (std::size_t i = 0; i < n; ++i) {
        float v = x[i];
        // The first samples have fewer predecessors inside the frame, so min(i, kLpcOrder)
        // shortens the filter there instead of reading before the start.
        for (std::size_t k = 1; k <= std::min(i, kLpcOrder); ++k) v += a[k] * x[i - k];
        e[i] = v;
    }
    // The averages divide by kFrameLen, not by n, so the caller must pass a frame of exactly that
    // length.
    const auto count = static_cast<float>(kFrameLen);
    float sq = 0, sum = 0;
    for (float v : e) {
        sq += v * v;
        sum += v;
    }
    LpcResidualValues out;
    out.residual_rms = std::sqrt(sq / count);
    const float mean = sum / count;
    float dev = 0;
    for (float v : e) dev += (v - mean) * (v - mean);
    const float sd = std::sqrt(dev / count);
    // This is the absolute mean over the standard deviation of the residual, set to 0 when the
    // residual hardly varies.
    out.residual_flatness = sd <= 1e-10f ? 0.0f : std::fabs(mean) / sd;
    if (f0 && std::isfinite(*f0) && *f0 > 0) {
        // The period is in whole samples: 150 Hz gives 16000 / 150 = 106. With a peak of 0.2 and a
        // largest step of 0.1, naq is 0.2 / (0.1 · 106) ≈ 0.019. A pitch above the sample rate
        // truncates to 0 and gives no value.
        const float period = std::trunc(static_cast<float>(kSampleRate) / *f0);
        float amp = 0, slope = 0;
        for (std::size_t i = 0; i < n; ++i) {
            amp = std::max(amp, std::fabs(e[i]));
            if (i > 0) slope = std::max(slope, std::fabs(e[i] - e[i - 1]));
        }
        if (period > 0 && slope >= 1e-10f) out.naq = amp / (slope * period);
    }
    return out;
}

// Walks outwards from the peak bin to the first bin on each side at or below the threshold. For
// 1000 Hz the peak is bin 32; crossings at 30 and 35 give 5 · 31.25 = 156.25 Hz. Results are whole
// multiples of 31.25 Hz.
std::optional<float> formant_bandwidth(std::span<const float> env, float formant_hz) {
    const auto b = std::min<std::size_t>(256, static_cast<std::size_t>(formant_hz * 256.0f / 8000.0f));
    if (b >= env.size() || env[b] <= 0) return std::nullopt;
    const float threshold = env[b] / std::numbers::sqrt2_v<float>;   // the −3 dB point
    std::size_t lower = 0;
    // Visits b − 1 down to 1 and stops before the unsigned index could wrap into the body. If no
    // bin qualifies, the spectrum's edge serves as the limit: 0 here, 256 on the upper side.
    for (std::size_t i = b; i-- > 1;) {
        if (env[i] <= threshold) {
            lower = i;
            break;
        }
    }
    std::size_t upper = 256;
    for (std::size_t i = b + 1; i <= 255; ++i) {
        if (env[i] <= threshold) {
            upper = i;
            break;
        }
    }
    const float bw = static_cast<float>(upper - lower) * 8000.0f / 256.0f;
    if (!(bw > 0)) return std::nullopt;
    return bw;
}

std::optional<float> formant_intensity(std::span<const float> m, float formant_hz) {
    // Rounds to the nearest bin, whereas formant_bandwidth truncates: 490 Hz is bin 16 here and
    // bin 15 there. The range check precedes the cast to an unsigned index.
    const auto b = static_cast<long>(std::round(formant_hz / kBinHz));
    if (b < 0 || b > 256) return std::nullopt;
    return m[static_cast<std::size_t>(b)];
}

}  // namespace qv::audio
