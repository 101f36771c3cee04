// Cutting a freshly committed row where a speaker change falls inside it: turning boundary times
// and long pauses into split indices, judging whether a co-occurrence boundary may cut without a
// sentence end or pause to stand on, and slicing the row's per-token arrays into its children.
//
//   auto at = mid_segment_split::significant_gap_split_indices(row.tokens, 6, 0.4);
//   auto children = mid_segment_split::split_child_arrays(row.tokens, empties, embeddings, ends, at);
//
// Every index goes through span_boundary_tokens::normalize_split_index, so the children start
// on word boundaries. The children borrow the caller's arrays: keep them alive and unchanged
// while the children are used.
// Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "diarization/tokens/cooccurrence_signal.h"
#include "transcription/segment.h"

namespace qv::diarization::mid_segment_split {

using transcription::TokenTiming;

// One child of a cut row: ranges of the row's arrays, and the child's time span.
struct ChildArrays {
    std::span<const TokenTiming> tokens;
    std::span<const std::vector<float>> vectors_a;
    std::span<const std::vector<float>> vectors_b;
    std::span<const double> end_times;
    double start = 0.0;   // seconds
    double end = 0.0;     // never past the next child's first start
};

// For each time, a cut in front of the first token starting at or after it (normalised); sorted,
// de-duplicated, and thinned so that every child keeps at least `min_tokens_per_child` (at
// least 1) tokens. Empty for fewer than 2 tokens or no times.
std::vector<std::size_t> boundaries_to_split_indices(std::span<const TokenTiming> tokens,
                                                     std::span<const double> boundary_times,
                                                     std::size_t min_tokens_per_child);

// Cuts (normalised) at pauses of at least `gap_s` after a token of positive length, thinned so
// that every child keeps at least `min_tokens_per_side` tokens. Empty for fewer than twice that.
std::vector<std::size_t> significant_gap_split_indices(std::span<const TokenTiming> tokens,
                                                       std::size_t min_tokens_per_side, double gap_s);

// A co-occurrence boundary strong enough to cut without a structural anchor: score at least 80,
// a speaker-embedding drop among its signals, and signals of at least four families.
bool cooccurrence_candidate_can_anchor_without_structural(std::span<const CooccurrenceSignalHit> signals,
                                                          float score);

// The children of the row cut at `splits`. The indices are sorted and de-duplicated first, and
// indices outside 1..n-1 are ignored, so every child is non-empty and no token lands in two
// children. A child ends at the latest of its last token's start, end and end_times entry
// (NaN ignored), clipped at the next child's first start when that is later than its own
// start. Per-token lists shorter than the token list give children shorter ranges of them.
std::vector<ChildArrays> split_child_arrays(std::span<const TokenTiming> tokens,
                                            std::span<const std::vector<float>> vectors_a,
                                            std::span<const std::vector<float>> vectors_b,
                                            std::span<const double> end_times, std::span<const std::size_t> splits);

}  // namespace qv::diarization::mid_segment_split
