// Unit embeddings with chosen pairwise cosines, for the identity aggregator's tests: the rows of
// the Cholesky factor of a Gram matrix (ones on the diagonal, the wanted cosines elsewhere).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "diarization/identity/state/identity_space.h"

namespace qv::diarization::wave11::vectors {

inline std::vector<Embedding> with_cosines(const std::vector<std::vector<double>>& gram) {
    const std::size_t n = gram.size();
    std::vector<std::vector<double>> l(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            double s = gram[i][j];
            for (std::size_t k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
            if (i == j) {
                EXPECT_GT(s, 0.0) << "the cosines admit no such vectors";
                l[i][i] = std::sqrt(std::max(s, 0.0));
            } else {
                l[i][j] = l[j][j] > 0.0 ? s / l[j][j] : 0.0;
            }
        }
    std::vector<Embedding> out(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n && j < EMBEDDING_DIM; ++j) out[i][j] = static_cast<float>(l[i][j]);
    return out;
}

// n unit vectors, every pair at `cosine`.
inline std::vector<Embedding> all_at(std::size_t n, double cosine) {
    std::vector<std::vector<double>> gram(n, std::vector<double>(n, cosine));
    for (std::size_t i = 0; i < n; ++i) gram[i][i] = 1.0;
    return with_cosines(gram);
}

inline Embedding axis(std::size_t i, float sign = 1.0f) {
    Embedding e{};
    e[i % EMBEDDING_DIM] = sign;
    return e;
}

inline Embedding filled(float v) {
    Embedding e;
    e.fill(v);
    return e;
}

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

}  // namespace qv::diarization::wave11::vectors
