/*
 * Vector arithmetic on embeddings: a plain dot product, a variant that turns every non-finite
 * result into NaN, and a mean scaled to unit length.
 */
#include "diarization/identity/state/identity_space.h"

#include <cmath>
#include <limits>

namespace qv::diarization::wave11 {

float dot(const Embedding& a, const Embedding& b) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) sum += a[i] * b[i];
    return sum;
}

float similarity(const Embedding& a, const Embedding& b) {
    const float d = dot(a, b);
    return std::isfinite(d) ? d : std::numeric_limits<float>::quiet_NaN();
}

Embedding mean_direction(std::span<const Embedding> embeddings, double min_norm) {
    // Sums run in double and narrow to float at the end, which limits rounding over many
    // embeddings.
    std::array<double, EMBEDDING_DIM> sum{};
    for (const auto& e : embeddings)
        for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) sum[i] += e[i];
    Embedding mean{};
    if (embeddings.empty()) return mean;
    double norm_sq = 0.0;
    for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) {
        sum[i] /= static_cast<double>(embeddings.size());
        norm_sq += sum[i] * sum[i];
    }
    const double norm = std::sqrt(norm_sq);
    // For (1,0) and (0,1) the mean is (0.5,0.5) with norm 0.707; scaling by 1.414 gives
    // (0.707,0.707).
    const double scale = norm > min_norm ? 1.0 / norm : 1.0;
    for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) mean[i] = static_cast<float>(sum[i] * scale);
    return mean;
}

}  // namespace qv::diarization::wave11
