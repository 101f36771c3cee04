/*
 * Rates how usable a frame of audio is as a voice sample, reads the settings for using such
 * ratings, and tracks their median over a session. Frame scoring and parsing hold no state, while
 * the median keeps a ring of recent values and a cached result that pushes invalidate.
 */
#include "diarization/streaming/voice_quality.h"

#include <algorithm>
#include <cmath>

#include "audio/sample_math.h"
#include "core/env.h"
#include "core/text.h"

namespace qv::diarization {

namespace voice_quality {

namespace {

// Scores the share of sign changes between neighbouring samples, with zero counted as positive.
// The span must not be empty, which score_frame ensures before calling. The score ramps up, stays
// flat, then falls: a share of 0.0125 gives 0.6, 0.1 gives 1.0 and 0.3 gives 0.75.
float zcr_score(std::span<const float> s) {
    if (s.size() == 1) return 0.2f;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] >= 0.0f) != (s[i] >= 0.0f);
    const float z = static_cast<float>(crossings) / static_cast<float>(s.size());
    if (z < 0.005f) return 0.2f;
    if (z < 0.02f) return 0.2f + 0.8f * (z - 0.005f) / 0.015f;
    if (z <= 0.2f) return 1.0f;
    if (z < 0.4f) return 1.0f - 0.5f * (z - 0.2f) / 0.2f;
    return 0.5f;
}

float class_score(std::int8_t c) {
    if (c == -1) return 0.5f;
    if (c >= 1 && c <= 3) return 1.0f;
    return 0.0f;
}

}  // namespace

VoiceQualityFrame score_frame(std::span<const float> samples, std::int8_t dominant_class, float noise_floor) {
    if (samples.empty()) return {};
    const auto rms = static_cast<float>(audio::rms(samples));
    const float ratio = rms / std::max(noise_floor, 1e-5f);

    VoiceQualityFrame f;
    // Linear between ratios 1.5 and 5, so 3.25 scores 0.5.
    f.snr_score = ratio < 1.5f ? 0.0f : ratio > 5.0f ? 1.0f : (ratio - 1.5f) / 3.5f;
    f.class_score = class_score(dominant_class);
    f.zcr_score = zcr_score(samples);
    // Keeps a silent frame away from the logarithm of zero. The level ramp is in decibels and
    // saturates later than the ratio above: a ratio of 5 is about 14 dB and scores 0.57, and 1.0
    // needs a ratio of 10.
    if (rms > 1e-9f) {
        const float d = 20.0f * std::log10(ratio);
        f.level_score = d < 6.0f ? 0.0f : d > 20.0f ? 1.0f : (d - 6.0f) / 14.0f;
    }
    f.eligible = rms >= 0.001f && dominant_class >= 1 && dominant_class <= 3;
    return f;
}

}  // namespace voice_quality

VoiceQualityConfig VoiceQualityConfig::parse(std::optional<std::string_view> gate,
                                              std::optional<std::string_view> k) {
    VoiceQualityConfig c;
    if (k) {
        // A non-finite value would poison the pooling; treat it as unparsable.
        if (auto v = parse_double(*k); v && std::isfinite(*v)) c.pool_k = std::max(static_cast<float>(*v), 0.0f);
    }
    if (gate) {
        const std::string v = to_lower_ascii(trim(*gate));
        if (!v.empty() && v != "0" && v != "off" && v != "false") {
            auto t = parse_double(v);
            c.gate_enabled = true;
            // A number becomes the threshold, clamped to 0..1; other text, such as "on", enables
            // the gate at 0.7.
            c.gate_threshold = t && std::isfinite(*t) ? std::clamp(static_cast<float>(*t), 0.0f, 1.0f) : 0.7f;
        }
    }
    return c;
}

void SessionQualityMedian::push(float quality) {
    if (values_.size() < kCapacity) values_.push_back(quality);
    else values_[pushes_ % kCapacity] = quality;
    ++pushes_;
    // The cache survives between multiples of 8, so the median can lag by up to seven pushes.
    if (pushes_ % 8 == 0) cached_.reset();
}

std::optional<float> SessionQualityMedian::current() {
    if (values_.size() < kMinValues) return std::nullopt;
    if (cached_) return cached_;
    // Selection reorders its input, so it works on a copy; reordering the ring would lose which
    // value is oldest.
    std::vector<float> sorted = values_;
    // The upper median for an even count.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    cached_ = sorted[sorted.size() / 2];
    return cached_;
}

}  // namespace qv::diarization
