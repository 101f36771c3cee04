// The speakers of the final re-clustering, decided from a trusted core of rows: the core is chosen
// (committed rows, else clean acoustic rows, else every joined row), clustered by average-linkage
// agglomeration per window of about 300 s with a threshold of its own (mean + 1.5 standard
// deviations of the window's merge distances), the window clusters joined across windows by a
// union-find over centroid pairs of cosine 0.75 or more (clusters of at least 3 rows only), and
// the clusters of two adjacent core rows at most 1.5 s apart merged when the rows' cosine is 0.82
// or more. Labels run 0 ... k-1 in order of first appearance after each merge.
//
//   auto core = choose_support_core(rows, views.joined_rows, views.fused);
//   auto clusters = cluster_support_core(rows, core, 300.0);
//   merge_adjacent_support_clusters(rows, core, clusters);
//
// Pure apart from the log lines; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "diarization/segment_row.h"

namespace qv::repass {

struct SupportCore {
    std::vector<std::size_t> positions;          // into the joined list, ascending
    std::vector<std::size_t> rows;               // the rows at those positions
    std::vector<std::vector<float>> vectors;     // their joined vectors
    std::string_view mode;                       // "committed-support", "clean-acoustic-bootstrap", "fallback-all"
};

// The mode chosen from the joined, committed and clean acoustic counts, before the fallback to
// every joined row.
std::string_view support_core_mode(std::size_t joined, std::size_t committed, std::size_t clean);

// Logs "[final-repass.identity-core] ...".
SupportCore choose_support_core(std::span<const diarization::SegmentRow> rows, std::span<const std::size_t> joined_rows,
                                std::span<const std::vector<float>> joined_vectors);

struct WindowSlice {
    std::vector<std::size_t> positions;   // into the support core
    double start = 0.0;
    double end = 0.0;
};

// Windows of `window_secs` over the core rows; a last window under 120 s joins the one before.
std::vector<WindowSlice> support_windows(std::span<const diarization::SegmentRow> rows, const SupportCore& core,
                                         double window_secs);

struct WindowClusterResult {
    std::vector<std::size_t> labels;              // parallel to positions
    std::vector<std::vector<float>> centroids;    // per local label, unit length
    std::vector<std::size_t> counts;              // per local label
    std::vector<std::size_t> positions;
    std::size_t k = 0;
};

struct SupportLabels {
    std::vector<std::size_t> labels;   // one per core row
    std::size_t k = 0;
    float threshold = 0.0f;            // of the one clustering over the whole core; 0 with windows
};

// The cross-window union-find over the window clusterings, in window order.
SupportLabels merge_windows(std::span<const WindowClusterResult> windows, std::size_t n_support);

// Clusters the core (one run over it all when `window_secs` <= 0) and logs the inferred k.
SupportLabels cluster_support_core(std::span<const diarization::SegmentRow> rows, const SupportCore& core,
                                   double window_secs);

// Merges the clusters of adjacent core rows close in time and voice; renumbers when any merged.
void merge_adjacent_support_clusters(std::span<const diarization::SegmentRow> rows, const SupportCore& core,
                                     SupportLabels& labels);

}  // namespace qv::repass
