// One speaker vector per transcript row for the final re-clustering: the dense window embeddings
// of the whole recording pooled over the windows that overlap each row (weighted by overlap and,
// when the voice-quality gate is on, by each window's quality), and the vector arithmetic the
// fusion of two models uses.
//
//   auto q = compute_voice_quality_mask(samples, dense_1s.midpoints, 1.0);
//   auto pooled = pool_per_segment_with_warmup_quality(rows, e, t, q, 1.0, 0.0, gate, k);
//
// A row's windows are found by time (binary search over the ascending centres) instead of a scan
// of every window; centres out of order fall back to the scan. Pure apart from the pooling lines
// logged; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "diarization/segment_row.h"

namespace qv::repass {

struct PoolResult {
    std::vector<std::size_t> rows;              // ascending row indices that received a pool
    std::vector<std::vector<float>> vectors;    // unit length, parallel to `rows`

    // The pool of row `r`, when it has one.
    const std::vector<float>* find(std::size_t r) const;
};

// One quality in [0, 1] per window centre, from the samples under a window of `window_secs`.
std::vector<float> compute_voice_quality_mask(std::span<const float> samples, std::span<const double> window_centres,
                                              double window_secs);

// Windows starting before `warmup_secs` are left out (the re-pass passes 0).
PoolResult pool_per_segment_with_warmup(std::span<const diarization::SegmentRow> rows,
                                        std::span<const std::vector<float>> embeddings,
                                        std::span<const double> window_centres, double window_secs,
                                        double warmup_secs);

// Logs the "F2 mask" and "F2 pool" lines; a quality list that does not match the windows gives
// the unweighted pools.
PoolResult pool_per_segment_with_warmup_quality(std::span<const diarization::SegmentRow> rows,
                                                std::span<const std::vector<float>> embeddings,
                                                std::span<const double> window_centres,
                                                std::span<const float> qualities, double window_secs,
                                                double warmup_secs, float gate_threshold, float pool_k);

std::vector<std::vector<float>> z_normalize_per_dim(std::span<const std::vector<float>> vectors);
// a[i] followed by b[i], unit length, for i below the shorter list.
std::vector<std::vector<float>> concat_and_normalize(std::span<const std::vector<float>> a,
                                                     std::span<const std::vector<float>> b);

// The dot product over the shorter length, clamped to [-1, 1] (the cosine of unit vectors).
float clamped_dot(std::span<const float> a, std::span<const float> b);

// `v` scaled to unit length when its norm is above 1e-9, else as it is.
void normalize_in_place(std::vector<float>& v);

}  // namespace qv::repass
