// Maths over whole vectors: embeddings, feature rows, lists of measures. Dot products, norms and
// cosines are summed in double; means and spreads of a list are summed in float in list order,
// because stored acoustic summaries and token feature rows depend on those bits. The one home of
// these; the level of a block of samples is audio/sample_math.h's. Thread rule: pure.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

namespace qv {

// Sum of a[i] * b[i] over the shorter length, in double.
double dot_product(std::span<const float> a, std::span<const float> b);
double l2_norm(std::span<const float> v);

// Cosine of two vectors of one length, clamped to -1..1. None when either is empty, the lengths
// differ, either norm is under `min_norm` or the figure is not a number.
std::optional<double> cosine_similarity(std::span<const float> a, std::span<const float> b, double min_norm = 1e-9);

// Cosine over the first min(|a|, |b|) components (the norms over those too), clamped to -1..1;
// 0 when either norm is under `min_norm`. For vectors whose tails may be missing.
double cosine_over_shared_length(std::span<const float> a, std::span<const float> b, double min_norm);
double cosine_over_shared_length(std::span<const double> a, std::span<const double> b, double min_norm);

// Mean of the values summed in float in list order, or `empty` when there are none.
template <class Range>
float float_mean_or(const Range& values, float empty) {
    if (values.empty()) return empty;
    float sum = 0.0f;
    for (auto v : values) sum += static_cast<float>(v);
    return sum / static_cast<float>(values.size());
}

// Population standard deviation around `mean`, summed in float in list order; 0 for fewer than
// two values.
template <class Range>
float population_std_dev(const Range& values, float mean) {
    if (values.size() <= 1) return 0.0f;
    float dev = 0.0f;
    for (auto v : values) dev += (static_cast<float>(v) - mean) * (static_cast<float>(v) - mean);
    return std::sqrt(dev / static_cast<float>(values.size()));
}

// The same around the values' own float mean.
template <class Range>
float population_std_dev(const Range& values) {
    return population_std_dev(values, float_mean_or(values, 0.0f));
}

}  // namespace qv
