// The leading-edge label review of the final re-pass. Where the label changes, the first row of
// the new label's run is often still the previous speaker handing over ("let me pass you to
// Dana, who will walk us through it"). Such rows become cases "E1", "E2", ...:
//
//   A  [B]  B      B's first row: not a split piece, within 0.5 s of A, at most 5 s, 4+ words
//
// and the local model is asked whether each continues the previous speaker's turn; a SAME_PREV
// answer at confidence 0.84 or more gives the row the previous row's label. It never moves a row
// to a third speaker and never relabels the previous row. The probe, batches, answer reader
// and decision rules are the micro-turn review's (speaker_label_micro_turn_repair.h).
//
// Changes only the labels it is handed; never fails (problems are counted and logged). Runs on
// the re-pass's worker thread and blocks it for the probe and each request.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/segment_row.h"
#include "speaker/speaker_label_micro_turn_repair.h"

namespace qv::speaker::speaker_label_semantic_edge_repair {

using compact_review::Label;

struct EdgeCandidate {
    std::string id;   // "E1", ...
    std::size_t target = 0;
    bool operator==(const EdgeCandidate&) const = default;
};

// The verdict words of the answer format ("SAME_PREV", "SAME_NEXT", "KEEP", "UNSURE").
using speaker_label_neighbor_repair::parse::normalize_verdict;

std::vector<EdgeCandidate> collect_candidates(std::span<const diarization::SegmentRow> rows,
                                              std::span<const Label> labels, std::span<const std::string> texts);

LabelReviewSummary repair_leading_edge_label_noise_with_llm(std::span<const diarization::SegmentRow> rows,
                                                            std::span<Label> labels, std::span<const std::string> texts,
                                                            std::string_view server_url);

}  // namespace qv::speaker::speaker_label_semantic_edge_repair
