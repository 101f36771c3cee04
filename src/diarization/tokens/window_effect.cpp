/*
 * Measures how far two windows of values differ and keeps a bounded history of such measurements
 * with their median and spread. Each side of a window is reduced to count, mean and variance, and
 * the two results are combined into one ratio. The history holds its values in arrival order and
 * the finite ones also in sorted order; push changes both together, so the median and spread need
 * just a walk outwards from the middle.
 */
#include "diarization/tokens/window_effect.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace qv::diarization {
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
    // Mean and variance are still 0 here, so a caller must test n before using them.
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
    // Left {1, 3} and right {5, 7} have means 2 and 6 and variances 2 and 2: 4 / sqrt(2) is about
    // 2.83.
    const float pooled = std::sqrt((l.var + r.var) * 0.5f);
    return std::fabs(r.mean - l.mean) / std::max(pooled, kEffectSpreadFloor);
}

MedianMad median_and_mad_of_sorted(std::span<const float> sorted) {
    assert(!sorted.empty() && "callers skip empty histories");
    const std::size_t mid = sorted.size() / 2;
    const float median = sorted[mid];
    // The deviations grow outwards from the median on both sides: merging the two runs finds the
    // one at index n / 2 without sorting them.
    constexpr float kNone = std::numeric_limits<float>::infinity();
    // The median's own deviation, 0, is index 0, so mid steps reach index mid. For {1, 2, 4, 9}
    // the median is 4, the steps take 2 and then 3, and the result is 3.
    std::size_t lo = mid, hi = mid + 1;
    float mad = 0.0f;
    for (std::size_t taken = 0; taken < mid; ++taken) {
        const float left = lo > 0 ? median - sorted[lo - 1] : kNone;
        const float right = hi < sorted.size() ? sorted[hi] - median : kNone;
        if (left <= right) {
            mad = left;
            --lo;
        } else {
            mad = right;
            ++hi;
        }
    }
    return {.median = median, .mad = mad};
}

void EffectHistory::push(float effect) {
    values_.push_back(effect);
    // A NaN would break the ordering that both binary searches rely on; it still takes up a place
    // in values_.
    if (std::isfinite(effect)) sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), effect), effect);
    while (values_.size() > capacity_) {
        const float old = values_.front();
        values_.pop_front();
        // Among duplicates one equal element goes, and which one makes no difference.
        if (std::isfinite(old)) sorted_.erase(std::lower_bound(sorted_.begin(), sorted_.end(), old));
    }
}

std::optional<MedianMad> EffectHistory::median_and_mad() const {
    if (sorted_.empty()) return std::nullopt;
    return median_and_mad_of_sorted(sorted_);
}

}  // namespace qv::diarization
