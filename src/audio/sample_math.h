// The level of a block of float samples: its sum of squares and RMS. Sums run in double, one
// sample after another, so every caller gets the same bits for the same block; an empty block
// has level 0. Use these instead of a file's own loop. Pure and inline: the live paths call them
// per block.
#pragma once

#include <cmath>
#include <span>

namespace qv::audio {

inline double sum_of_squares(std::span<const float> samples) noexcept {
    double sum = 0.0;
    for (float x : samples) sum += static_cast<double>(x) * x;
    return sum;
}

inline double rms(std::span<const float> samples) noexcept {
    if (samples.empty()) return 0.0;
    return std::sqrt(sum_of_squares(samples) / static_cast<double>(samples.size()));
}

}  // namespace qv::audio
