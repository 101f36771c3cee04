/*
 * Converts capture samples to another rate, continuously across buffers, and between float and
 * 16-bit form. Resampler::process appends input to a history, filters around each output position,
 * interpolates between neighbours and then trims the history, with next_ and frac_ carrying the
 * position into the following call. The two downsample functions wrap a fresh Resampler and differ
 * in how they scale and limit samples.
 */
#include "audio/capture_resample.h"

#include <cassert>
#include <cmath>
#include <numbers>

namespace qv::audio {
namespace {

// Half-length of the low-pass in output samples: about 1 kHz of transition band at 16 kHz,
// and a Blackman window keeps what folds back some 70 dB down.
constexpr double kResampleHalfTapsPerOutput = 16.0;
// Kept below one half, the highest frequency the output can hold: at 16 kHz the cutoff is 7.2 kHz,
// which leaves room for the slope before 8 kHz.
constexpr double kResampleCutoff = 0.45;   // of the output rate

// A ratio of 3 gives half = 48, so 97 taps with fc = 0.15. At or below 1 nothing can fold back,
// and the single tap of 1 makes filtered() return the input itself.
std::vector<float> resample_lowpass(double ratio) {
    if (ratio <= 1.0) return {1.0f};
    const int half = static_cast<int>(std::ceil(kResampleHalfTapsPerOutput * ratio));
    const int n = 2 * half + 1;
    const double fc = kResampleCutoff / ratio;   // cycles per input sample
    std::vector<double> h(static_cast<std::size_t>(n));
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
        const double t = k - half;
        const double sinc = t == 0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
        const double w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * k / (n - 1)) +
                         0.08 * std::cos(4.0 * std::numbers::pi * k / (n - 1));
        h[static_cast<std::size_t>(k)] = sinc * w;
        sum += sinc * w;
    }
    std::vector<float> taps(h.size());
    // Dividing by the sum makes the taps add up to 1, so a steady level keeps its height.
    for (std::size_t k = 0; k < h.size(); ++k) taps[k] = static_cast<float>(h[k] / sum);
    return taps;
}

}  // namespace

Resampler::Resampler(double ratio) : ratio_(ratio), taps_(resample_lowpass(ratio)) {
    assert(ratio > 0.0);
    // With taps - 1 priming samples in front, this index is the first real sample, and its window
    // reaches back exactly to index 0.
    next_ = static_cast<std::int64_t>(taps_.size()) - 1;
}

float Resampler::filtered(std::size_t j) const {
    const std::size_t n = taps_.size();
    if (n == 1) return hist_[j];
    const float* x = hist_.data() + j + 1 - n;
    float acc = 0.0f;
    // taps_ is symmetric, so the kernel may run forwards over the window.
    for (std::size_t k = 0; k < n; ++k) acc += taps_[k] * x[k];
    return acc;
}

// At ratio 3, a first buffer of 480 samples makes a history of 576; outputs at 96, 99, up to 573
// give 160 samples. Then 480 are dropped and next_ is 96 again, as at the start.
void Resampler::process(std::span<const float> in, std::vector<float>& out) {
    if (in.empty()) return;
    if (ratio_ == 1.0) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    if (!primed_) {
        hist_.assign(taps_.size() - 1, in.front());
        primed_ = true;
    }
    hist_.insert(hist_.end(), in.begin(), in.end());
    const auto size = static_cast<std::int64_t>(hist_.size());
    while (true) {
        // Interpolation also needs the following sample. If it has not arrived, the output waits
        // for the next call, which keeps the result independent of buffer cuts.
        const std::int64_t need = frac_ > 0.0 ? next_ + 1 : next_;
        if (need >= size) break;
        const float y0 = filtered(static_cast<std::size_t>(next_));
        float y = y0;
        if (frac_ > 0.0) y = y0 + static_cast<float>(frac_) * (filtered(static_cast<std::size_t>(next_ + 1)) - y0);
        out.push_back(y);
        frac_ += ratio_;
        const double whole = std::floor(frac_);
        next_ += static_cast<std::int64_t>(whole);
        frac_ -= whole;
    }
    // Keep only the window the next output needs.
    const std::int64_t keep_from = next_ - static_cast<std::int64_t>(taps_.size()) + 1;
    if (keep_from > 0) {
        const auto drop = std::min(keep_from, size);
        hist_.erase(hist_.begin(), hist_.begin() + drop);
        next_ -= drop;
    }
}

float clamp_unit(float x) {
    // Converting NaN to an integer is undefined, and in the filter one NaN would spoil every
    // output whose window holds it.
    if (std::isnan(x)) return -1.0f;
    return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
}

std::int16_t f32_to_i16(float x) { return static_cast<std::int16_t>(clamp_unit(x) * 32767.0f); }

std::int16_t round_to_i16(float x) {
    const float r = std::nearbyint(x);
    // Written as a negated comparison so that NaN, which fails every comparison, also lands on
    // -32768.
    if (!(r > -32768.0f)) return -32768;
    if (r > 32767.0f) return 32767;
    return static_cast<std::int16_t>(r);
}

SampleChunk downsample_i16(std::span<const std::int16_t> samples, double ratio) {
    if (ratio == 1.0) return SampleChunk(samples.begin(), samples.end());
    std::vector<float> in(samples.begin(), samples.end()), out;
    Resampler(ratio).process(in, out);
    SampleChunk chunk(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) chunk[i] = round_to_i16(out[i]);
    return chunk;
}

SampleChunk downsample_f32_to_i16(std::span<const float> samples, double ratio) {
    std::vector<float> in(samples.size()), out;
    // Limited before the filter, and again in f32_to_i16, because the filter can overshoot the
    // range of its input.
    for (std::size_t i = 0; i < samples.size(); ++i) in[i] = clamp_unit(samples[i]);
    Resampler(ratio).process(in, out);
    SampleChunk chunk(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) chunk[i] = f32_to_i16(out[i]);
    return chunk;
}

}  // namespace qv::audio
