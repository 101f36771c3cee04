// The statistics the live boundary detectors share: how far the values of one acoustic feature
// before a tested boundary lie from those after it (an effect size: the difference of the two
// means over their pooled sample deviation), and the robust centre and spread a detector scores
// such an effect size against. Arithmetic is in f32, summed in the order given, so every detector
// sees the same number for the same window.
// Thread rule: pure functions.
#pragma once

#include <optional>
#include <span>

namespace qv::audio::diarization {

// |mean(right) - mean(left)| / max(sqrt((var(left) + var(right)) / 2), 0.0001) over the finite
// values of each side (sample variances); none when either side has fewer than 2 of them.
std::optional<float> window_effect_size(std::span<const float> left, std::span<const float> right);

struct MedianMad {
    float median = 0.0f;   // the value at index n / 2 of the sorted values (the upper median)
    float mad = 0.0f;      // the same index of the sorted absolute deviations from it
};

// Over non-empty finite values; reorders them and leaves their absolute deviations in place.
MedianMad median_and_mad(std::span<float> values);

// sqrt(sum((v - mean)^2) / n), the population standard deviation; 0 for no values.
float population_std(std::span<const float> values);

}  // namespace qv::audio::diarization
