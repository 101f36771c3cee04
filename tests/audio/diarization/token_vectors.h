// Embeddings and profile statistics for the token-level identity tests: axis vectors, vectors at
// an exact cosine to axis 0, and one measure's running statistics set directly.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "audio/diarization/token_centroid_store.h"

namespace qv::audio::diarization::token_vectors {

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

inline void set_stat(TokenCentroid& c, ProfileSlot slot, float mean, float m2, std::uint32_t count) {
    c.profile[static_cast<std::size_t>(slot)] = {mean, m2, count};
}

}  // namespace qv::audio::diarization::token_vectors
