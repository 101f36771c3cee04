/*
 * Reduces each side of a boundary to count, mean and sample variance and divides the gap between
 * the means by the pooled deviation; two helpers add median-based and population spreads.
 */
#include "audio/diarization/window_effect.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>

namespace qv::audio::diarization {
namespace {

// A zero spread would make any difference of means infinite.
constexpr float kEffectSpreadFloor = 0.0001f;

struct WindowEffectMoments {
    std::size_t n = 0;
    float mean = 0.0f;
    float var = 0.0f;   // sample variance, n - 1 in the divisor
};

WindowEffectMoments window_effect_moments(std::span<const float> values) {
    WindowEffectMoments m;
    float sum = 0.0f;
    for (float v : values)
        if (std::isfinite(v)) {
            sum += v;
            ++m.n;
        }
    // Leaves before the division by n - 1 could hit zero. Mean and variance are then still 0 and
    // mean nothing, so callers test n first.
    if (m.n < 2) return m;
    m.mean = sum / static_cast<float>(m.n);
    float sq = 0.0f;
    for (float v : values)
        if (std::isfinite(v)) sq += (v - m.mean) * (v - m.mean);
    m.var = sq / static_cast<float>(m.n - 1);
    return m;
}

}  // namespace

std::optional<float> window_effect_size(std::span<const float> left, std::span<const float> right) {
    const auto l = window_effect_moments(left);
    const auto r = window_effect_moments(right);
    if (l.n < 2 || r.n < 2) return std::nullopt;
    // Left {1, 3} and right {5, 7}: means 2 and 6, both variances 2, pooled sqrt(2), effect 4 /
    // 1.414 = 2.83.
    const float pooled = std::sqrt((l.var + r.var) * 0.5f);
    return std::fabs(r.mean - l.mean) / std::max(pooled, kEffectSpreadFloor);
}

MedianMad median_and_mad(std::span<float> values) {
    assert(!values.empty() && "callers skip empty histories");
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    MedianMad out{.median = *mid};
    // The median was copied out above, since this overwrites the element it came from. {1, 2, 9}:
    // median 2, deviations {1, 0, 7}, mad 1.
    for (float& v : values) v = std::fabs(v - out.median);
    std::nth_element(values.begin(), mid, values.end());
    out.mad = *mid;
    return out;
}

float population_std(std::span<const float> values) {
    if (values.empty()) return 0.0f;
    float sum = 0.0f;
    for (float v : values) sum += v;
    const float mean = sum / static_cast<float>(values.size());
    float sq = 0.0f;
    for (float v : values) sq += (v - mean) * (v - mean);
    return std::sqrt(sq / static_cast<float>(values.size()));
}

}  // namespace qv::audio::diarization
