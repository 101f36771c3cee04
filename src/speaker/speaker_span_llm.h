// The split-sibling label review of the final re-pass. A row split into speaker spans leaves
// children that share a parent id; clustering often gives both halves of such a split the same
// label. Where two adjacent siblings (Span A, then Span B) carry one label and a row of another
// label follows within 6 s, the local model is asked from the wording alone whether Span B
// begins a different person; a DIFFERENT answer with confidence 0.7 or more gives Span B that
// following row's label. Cases go 20 to a request, numbered C1, C2, ... across the whole call.
//
// Answers are read as the label review answer format (speaker_label_neighbor_repair_parse.h)
// with this review's words: "C1 DIFFERENT 0.92 reason" lines (SAME, SAME_PERSON, DIFFERENT,
// DIFFERENT_SPEAKER, UNSURE, UNKNOWN, AMBIGUOUS; a bare number is a case number), a JSON array
// of {"id","verdict","confidence","reason"} objects or a {"decisions":[...]} envelope, or a
// tool call named "decide_split_sibling_labels" carrying that envelope, which wins over text.
// JSON is read strictly: "id" and "verdict" are required strings, ids match case-sensitively,
// and one of those keys given twice in an object makes the answer unreadable.
//
// Changes only the labels it is handed; never fails (problems are counted and logged). Runs on
// the re-pass's worker thread and blocks it for each request (at most 120 s), through the
// priority lanes as background work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "diarization/segment_row.h"

namespace qv::speaker::speaker_span_llm {

struct SplitSiblingReviewSummary {
    std::uint64_t candidates = 0;
    std::uint64_t changed = 0;
    std::uint64_t same = 0;
    std::uint64_t unsure = 0;
    std::uint64_t failures = 0;     // cases without a usable decision; 1 after a length mismatch
    std::uint64_t latency_ms = 0;   // summed time of the answered requests
    bool operator==(const SplitSiblingReviewSummary&) const = default;
};

// Asks the model server at `server_url` (its chat-completions endpoint; the engine's address,
// since the port may not be the default).
SplitSiblingReviewSummary repair_split_sibling_labels_with_llm(std::span<const diarization::SegmentRow> rows,
                                                               std::span<std::optional<std::string>> labels,
                                                               std::span<const std::string> texts,
                                                               std::string_view server_url);

}  // namespace qv::speaker::speaker_span_llm
