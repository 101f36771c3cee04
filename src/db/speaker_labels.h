// Who spoke a transcript row: the speaker-label, final-label, span and identity columns of
// `segments`, every write of them, and the reads made of them beyond the row lists.
//
//   auto n = db::update_segment_speaker(db, sid, 7, "Speaker 3", 3);   // 0: no eligible row
//   db::set_segment_label_final_by_id(db, row_id, "Chair");
//
// Lane rule: a microphone row has index 0 and is never given another index; its final label
// stays unset. Writes that would break it do nothing or are refused.
//
// Identity status of a system row:
//   NULL / "pending" / "pending_identity" / "refining"
//       --label write with index > 0 on a settled span (assignment promotion)--> "assign_only"
//   any --mark_segment_identity_final_by_id (clean span, final label)-->          "final"
//   any --set_segment_span_metadata_by_id-->                                      what it decides
// Label writes leave "assigned" and "final" (written by the span passes) as they are.
//
// Assignment promotion, in the same UPDATE that sets a positive index, from the old values:
// span "pending_identity" becomes "clean"; the identity becomes "assign_only" when the old span
// (NULL as "clean") was "clean" or "pending_identity" and the identity was not "assigned" or
// "final".
//
// No operation here checks the active scope: callers pass rows and sessions they hold. Each
// holds the handle's lock for its whole duration. The "rows changed" results are SQLite's count.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::db {

class Database;

// Label of one sequence number: index 0 touches only its microphone row, any other index only
// its system rows, and an index above 0 only rows whose span (NULL as "clean") is "clean" or
// "pending_identity", with promotion. 0 rows changed means no row was eligible.
Result<int> update_segment_speaker(Database& db, std::string_view session_id, std::int32_t sequence_number,
                                   std::string_view speaker, std::int32_t speaker_index);
// New name for every row of the session with this index on its lane (0: microphone; else
// system). Nothing else changes.
Result<int> update_all_segments_speaker(Database& db, std::string_view session_id, std::int32_t speaker_index,
                                        std::string_view speaker);
// The bulk writes below leave rows whose sequence number is in `keep` alone (rows a more trusted
// writer labelled).
//
// Moves the session's system rows from one index to another, names and states unchanged. From
// or to 0 does nothing and returns 0.
Result<int> relabel_segments_speaker(Database& db, std::string_view session_id, std::int32_t from_index,
                                     std::int32_t to_index, std::span<const std::int32_t> keep = {});
// Gives the session's system rows of from_index the name and to_index, with promotion when
// to_index > 0; returns their sequence numbers (once per piece). From or to 0 fails with
// "microphone speaker lane cannot be bulk reassigned".
Result<std::vector<std::int32_t>> reassign_all_speaker_segments(Database& db, std::string_view session_id,
                                                                std::int32_t from_index, std::string_view speaker,
                                                                std::int32_t to_index,
                                                                std::span<const std::int32_t> keep = {});
// Labels the session's pending system rows (index -1) lying wholly inside [t_start, t_end], with
// promotion when speaker_index > 0. Index 0 does nothing and returns 0.
Result<int> update_pending_segments_in_range(Database& db, std::string_view session_id, double t_start, double t_end,
                                             std::int32_t speaker_index, std::string_view speaker,
                                             std::span<const std::int32_t> keep = {});

// The row's final label; NotFound when there is no such row.
Result<std::optional<std::string>> get_segment_label_final_by_id(Database& db, std::int64_t segment_id);
// Sets (or clears) the final label with tier "final" and stamps last_refined_at, on a system
// row only; a microphone row or a missing id changes nothing.
Status set_segment_label_final_by_id(Database& db, std::int64_t segment_id, std::string_view label);
Status clear_segment_label_final_by_id(Database& db, std::int64_t segment_id);
// A system row's final label "Speaker N" (N > 0) taken into its speaker columns: index N and the
// name the session's speakers row N carries (the label when it has none), so that what reads the
// row itself (the transcript text of prompts, renames and moves by index) sees the speaker its
// display shows. Any other label, or none, changes nothing; states stay. Returns 0 or 1.
Result<int> adopt_final_label_speaker_by_id(Database& db, std::int64_t segment_id);
// Identity "final" for a system row of index > 0 with a clean span (NULL as clean) and a final
// label; returns 0 or 1.
Result<int> mark_segment_identity_final_by_id(Database& db, std::int64_t segment_id);

struct SpanMetadata {
    std::string span_status;
    std::optional<std::string> span_boundary_source;
    std::optional<float> span_confidence;   // stored only when finite
    std::optional<std::string> span_evidence_json;
    std::string speaker_identity_status;
};
// Writes the span columns of the row. The identity status written is the given one when it is
// "final" (ignoring surrounding space) or when the row's index is 0 or more and the span is
// "clean"; otherwise "pending". A missing row counts as one of negative index.
Status set_segment_span_metadata_by_id(Database& db, std::int64_t segment_id, const SpanMetadata& span);

// Sequence numbers above 0 whose only non-microphone row is "clean" and lasts at least 0.30 s.
Result<std::set<std::int64_t>> live_identity_support_eligible_sequences(Database& db, std::string_view session_id);

}  // namespace qv::db
