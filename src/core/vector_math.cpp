/*
 * Computes dot products, norms and two kinds of cosine by widening floats to double before
 * multiplying. One cosine demands equal lengths and reports unusable input as no value; the other
 * cuts both vectors to the shorter length and reports 0.
 */
#include "core/vector_math.h"

#include <algorithm>

namespace qv {

double dot_product(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    double dot = 0.0;
    for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(a[i]) * b[i];
    return dot;
}

double l2_norm(std::span<const float> v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return std::sqrt(sum);
}

std::optional<double> cosine_similarity(std::span<const float> a, std::span<const float> b, double min_norm) {
    if (a.empty() || a.size() != b.size()) return std::nullopt;
    const double na = l2_norm(a), nb = l2_norm(b);
    // A NaN norm passes this test, since comparisons with NaN are false; the isnan check below
    // catches it.
    if (na < min_norm || nb < min_norm) return std::nullopt;
    const double c = dot_product(a, b) / (na * nb);
    if (std::isnan(c)) return std::nullopt;
    // Rounding can carry the quotient of parallel vectors slightly past 1.
    return std::clamp(c, -1.0, 1.0);
}

namespace {

template <class T>
double vector_math_shared_cosine(std::span<const T> a, std::span<const T> b, double min_norm) {
    const std::size_t n = std::min(a.size(), b.size());
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        // Norms stop at n too: {3, 4, 9} against {3, 4} gives 25 / (5 * 5) = 1, ignoring the 9.
        na += static_cast<double>(a[i]) * a[i];
        nb += static_cast<double>(b[i]) * b[i];
    }
    na = std::sqrt(na);
    nb = std::sqrt(nb);
    if (na < min_norm || nb < min_norm) return 0.0;
    return std::clamp(dot / (na * nb), -1.0, 1.0);
}

}  // namespace

double cosine_over_shared_length(std::span<const float> a, std::span<const float> b, double min_norm) {
    return vector_math_shared_cosine(a, b, min_norm);
}

double cosine_over_shared_length(std::span<const double> a, std::span<const double> b, double min_norm) {
    return vector_math_shared_cosine(a, b, min_norm);
}

}  // namespace qv
