// The statistics the live boundary detectors share: how far the values of one acoustic feature
// before a tested boundary lie from those after it (an effect size: the difference of the two
// means over their pooled sample deviation), and the robust centre and spread a detector scores
// such an effect size against. Arithmetic is in f32, summed in the order given, so every detector
// sees the same number for the same window.
// Thread rule: pure functions; an EffectHistory has one owner.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace qv::diarization {

// |mean(right) - mean(left)| / max(sqrt((var(left) + var(right)) / 2), 0.0001) over the finite
// values of each side (sample variances); none when either side has fewer than 2 of them.
std::optional<float> window_effect_size(std::span<const float> left, std::span<const float> right);

struct MedianMad {
    float median = 0.0f;   // the value at index n / 2 of the sorted values (the upper median)
    float mad = 0.0f;      // the same index of the sorted absolute deviations from it
};

// Over non-empty values sorted ascending.
MedianMad median_and_mad_of_sorted(std::span<const float> sorted);

// A detector's most recent effect sizes, at most `capacity` (the oldest dropped first), with a
// sorted copy of the finite ones: the robust centre and spread then cost no sort per token.
class EffectHistory {
public:
    explicit EffectHistory(std::size_t capacity) : capacity_(capacity) {}

    void push(float effect);

    std::size_t size() const { return values_.size(); }
    const std::deque<float>& values() const { return values_; }   // oldest first
    std::span<const float> finite_sorted() const { return sorted_; }
    // Over the finite values; none when there are none.
    std::optional<MedianMad> median_and_mad() const;

private:
    std::size_t capacity_;
    std::deque<float> values_;
    std::vector<float> sorted_;
};

}  // namespace qv::diarization
