// The identity space of the aggregator's speaker clusters: PLDA-whitened speaker embeddings of
// 128 values, unit length when they arrive. Cluster centroids, pending utterances and merge
// windows all live here.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "diarization/streaming/plda.h"   // EMBEDDING_DIM, the width of the PLDA output

namespace qv::diarization::wave11 {

using Embedding = std::array<float, EMBEDDING_DIM>;

// The plain dot product: the cosine of two unit embeddings.
float dot(const Embedding& a, const Embedding& b);
// The same, NaN when it is not finite: a broken embedding (NaN or infinite values) then fails
// every "at least" test instead of passing it.
float similarity(const Embedding& a, const Embedding& b);

// Component-wise mean, divided by its Euclidean norm when that norm exceeds `min_norm` (left as
// the plain mean otherwise, so vectors that cancel out stay near zero). All zeros when empty.
Embedding mean_direction(std::span<const Embedding> embeddings, double min_norm);

}  // namespace qv::diarization::wave11
