// What every step of the re-pass's boundary chain shares: boundary lists (seconds on the
// recording's clock, sorted, with times under 0.05 s after the last kept one dropped), the
// neighbour rows of a boundary, and the robust statistics the signals are judged by.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "diarization/segment_row.h"

namespace qv::speaker {

inline constexpr double kBoundaryDedupSeconds = 0.05;

// Sorts ascending (incomparable values count as not less) and drops every time less than
// `min_gap` after the last time kept.
std::vector<double> sort_dedup_times(std::vector<double> times, double min_gap = kBoundaryDedupSeconds);

// The rows on either side of a boundary at `t`. After: among rows starting at or after t (within
// 1e-9), the nearest start. Before: among rows ending at or before t, the nearest end; when there
// is none, the row just before "after". Ties go to the earlier row.
struct BoundaryNeighbours {
    std::optional<std::size_t> before;
    std::optional<std::size_t> after;
};
BoundaryNeighbours boundary_neighbours(std::span<const diarization::SegmentRow> rows, double t);

// The embedding of a row, none when the row is missing, outside the list or has none.
const std::vector<float>* row_embedding(const diarization::RowEmbeddings& embeddings, std::optional<std::size_t> row);

// Median of a sorted copy; the mean of the middle two for an even count; 0 when empty.
float median_f32(std::span<const float> values);

// Population mean and standard deviation; each value as (value - mean) / std when the std is
// above 1e-9, else every z is 0.
struct ZScores {
    std::vector<float> z;
    float mean = 0.0f;
    float std = 0.0f;
};
ZScores z_normalize(std::span<const float> values);

// max(1 - clamp(cos, -1, 1), 0); none when the lengths differ or are 0, or a norm is below 1e-9.
std::optional<float> cosine_distance(std::span<const float> a, std::span<const float> b);

}  // namespace qv::speaker
