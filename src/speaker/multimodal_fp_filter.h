// Signal B of the boundary ensemble: how different the voice is just before and just after a
// candidate speaker change, from the per-token rows of `token_features` written while recording.
// Each side's row is summarised (mean embedding, 25 mean voice features), the two summaries are
// compared, and the difference is judged against the session's other boundaries as a z-score.
// The filter keeps a boundary whose z-score is at least one MAD below the session's median, and
// every boundary it cannot score. Reads the database through the caller's handle; otherwise pure.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "diarization/segment_row.h"

namespace qv::db {
class Database;
struct MultimodalTokenRow;
}  // namespace qv::db

namespace qv::speaker {

// jitter_pct through spectral_skewness, in the column order of MultimodalTokenRow.
inline constexpr std::size_t kPooledFeatures = 25;

struct SegmentMultimodalPool {
    std::array<std::optional<double>, kPooledFeatures> features{};
    std::optional<std::vector<float>> embedding;   // unit length when its norm allowed
};

// Mean and population std of one feature's cross-boundary differences over the session.
struct FeatureStat {
    double mean = 0.0;
    double std = 0.0;
};
using FeatureStats = std::array<FeatureStat, kPooledFeatures>;

// The tokens whose midpoint lies in [start, end].
SegmentMultimodalPool pool_segment_multimodal(std::span<const db::MultimodalTokenRow> rows, double start, double end);

// Embedding distance plus the mean standardised feature difference; none when the two pools
// share no feature and do not both hold an embedding.
std::optional<float> boundary_score_raw(const SegmentMultimodalPool& pre, const SegmentMultimodalPool& post,
                                        const FeatureStats& stats);

struct FilterDiagnostics {
    std::vector<std::optional<float>> raw;   // per boundary; none when not scoreable
    std::vector<float> z;                    // 0 when not scoreable
    std::vector<bool> keep;
    float z_median = 0.0f;
    float z_mad = 0.0f;
    float threshold = 0.0f;
    std::size_t rejected = 0;
};

struct FilterResult {
    std::vector<double> kept;   // sorted, de-duplicated at 0.05 s
    FilterDiagnostics diagnostics;
};

FilterResult filter_boundaries(std::span<const double> boundaries, std::span<const diarization::SegmentRow> segments,
                               db::Database& db, std::string_view session_id);

}  // namespace qv::speaker
