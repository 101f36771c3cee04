// Float means and spreads shared by the window summary and the range aggregates: sums in list
// order in 32-bit float, so the same frames always give the same bits.
#pragma once

#include <cmath>
#include <vector>

namespace qv::audio {

// Mean of `v`, or `empty` when it has no value.
inline float mean_or(const std::vector<float>& v, float empty) {
    if (v.empty()) return empty;
    float sum = 0;
    for (float x : v) sum += x;
    return sum / static_cast<float>(v.size());
}

// Population standard deviation around `mean`; 0 for fewer than two values.
inline float population_std(const std::vector<float>& v, float mean) {
    if (v.size() <= 1) return 0;
    float dev = 0;
    for (float x : v) dev += (x - mean) * (x - mean);
    return std::sqrt(dev / static_cast<float>(v.size()));
}

}  // namespace qv::audio
