// Embeddings and profile statistics for the token-level identity tests: axis vectors, vectors at
// an exact cosine to axis 0 or to any unit vector, and one measure's running statistics set
// directly.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "diarization/tokens/token_centroid_store.h"

namespace qv::diarization::token_vectors {

inline std::vector<float> axis(std::size_t i, std::size_t dim = 128) {
    std::vector<float> v(dim, 0.0f);
    v[i] = 1.0f;
    return v;
}

// Its dot product with axis(0) is exactly `cos`.
inline std::vector<float> at_cosine(float cos, std::size_t dim = 128) {
    std::vector<float> v(dim, 0.0f);
    v[0] = cos;
    v[1] = std::sqrt(1.0f - cos * cos);
    return v;
}

// cos * a + sin * b for unit `a` and a unit `b` orthogonal to it: its dot product with `a` is
// `cos`.
inline std::vector<float> blend(const std::vector<float>& a, const std::vector<float>& b, float cos) {
    const float sin = std::sqrt(1.0f - cos * cos);
    std::vector<float> v(a.size());
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = cos * a[k] + sin * b[k];
    return v;
}

inline void set_stat(TokenCentroid& c, ProfileSlot slot, float mean, float m2, std::uint32_t count) {
    c.profile[static_cast<std::size_t>(slot)] = {mean, m2, count};
}

}  // namespace qv::diarization::token_vectors
