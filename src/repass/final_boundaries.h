// Steps 14 to 16 of the re-clustering pass: the speaker-change times the clustering implies,
// looked at from three other angles before the labels are repaired. All diagnostic: log lines and
// boundary lists in the result, no label, row or database write.
//
//   boundaries        start of every row whose cluster differs from the labelled row before it,
//                     snapped to silences and punctuation within 0.5 s
//   span probe        speaker changes inside question-and-answer windows and long rows, found by
//                     the span builder over the rows' token features, as split times
//   diagnostic union  the changes the live session recorded (settled rows, then stored names)
//                     joined with the cluster boundaries
//
// Runs on the re-pass's worker thread with its database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/boundary_refine.h"
#include "diarization/segment_row.h"
#include "diarization/tokens/identity_views.h"
#include "repass/recluster_frame.h"

namespace qv::db {
struct TokenFeatureRow;
}

namespace qv::repass {

// A row's start is a boundary when its cluster differs from the last labelled row's, with no
// unlabelled row between them.
std::vector<double> pure_cluster_boundaries(std::span<const diarization::SegmentRow> rows,
                                            const diarization::ClusterLabels& labels);

// The start of each token after one ending (trailing white space aside) in ".", "?", "!" or ",".
std::vector<audio::PunctuationAnchor> token_anchors(std::span<const std::pair<double, std::string>> tokens);

// Line breaks as spaces; over 48 bytes cut back to a character boundary and "..." added.
std::string span_text_preview(std::string_view text);

// Where the live session changed speaker: between settled rows of different live indices, and,
// before the first settled row, between rows of different stored names.
std::vector<double> live_boundaries(std::span<const diarization::SegmentRow> rows);

// `base` plus each of `extra` not within `near_secs` of a time already in it; sorted and
// thinned at 0.05 s. `added` receives the times that joined, sorted.
std::vector<double> union_adding(std::vector<double> base, std::span<const double> extra, double near_secs,
                                 std::vector<double>* added = nullptr);

struct SpanProbeCounters {
    std::size_t probed = 0, with_tokens = 0, context_windows = 0, context_fired = 0, context_splits = 0,
                raw_fired = 0, raw_splits = 0, material_fired = 0;
    std::size_t clean = 0, mixed = 0, overlap = 0, too_short = 0, no_signal = 0;
};

// Context split times by row sequence number, sorted and thinned.
using ContextSplits = std::map<std::int32_t, std::vector<double>>;

// Pass A over one window's feature rows: the material turn splits, each given to the first row
// of `rows` that holds it 0.03 s inside its edges. `centre` is the window's middle row.
void probe_context_window(std::span<const diarization::SegmentRow> rows, std::size_t centre, std::size_t lo,
                          std::size_t hi, std::span<const db::TokenFeatureRow> features, ContextSplits& splits,
                          SpanProbeCounters& counters);

// Pass B over one long row's feature rows: the split times it yields (material splits, plus the
// row's context times that fall within 0.12 s of a token start other than the first).
std::vector<double> probe_long_row(const diarization::SegmentRow& row, std::span<const db::TokenFeatureRow> features,
                                   const ContextSplits& context, SpanProbeCounters& counters);

// Fills steps 14 to 16.
void set_boundary_steps(SecondHalfSteps& steps);

}  // namespace qv::repass
