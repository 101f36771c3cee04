// The level of a block of float samples: its sum of squares and RMS; and captured 16-bit samples
// as floats. Sums run in double, one
// sample after another, so every caller gets the same bits for the same block; an empty block
// has level 0. Use these instead of a file's own loop. Pure and inline: the live paths call them
// per block.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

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

// Captured 16-bit samples as the lanes and the disk hold them: each divided by 32768.
inline std::vector<float> pcm16_to_float(std::span<const std::int16_t> pcm) {
    std::vector<float> out(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) out[i] = static_cast<float>(pcm[i]) / 32768.0f;
    return out;
}

}  // namespace qv::audio
