/*
 * Writes speaker names, indexes, final labels and span or identity statuses into rows of
 * `segments`, picked by sequence number, speaker index, time range or row id. Index 0 belongs to
 * the microphone lane, positive indexes are speakers of the system lane, and -1 marks a system row
 * still waiting for one. Final labels go in steps: a label is stored, adoption turns it into the
 * row's index and name, and marking the identity final then needs that label, a positive index and
 * a clean span. The functions share no state but the table itself.
 */
#include "db/speaker_labels.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/text.h"
#include "core/time.h"
#include "db/database.h"
#include "db/row_reads.h"
#include "db/segment_sql.h"
#include "db/segments.h"

namespace qv::db {

namespace {

// SET clauses of assignment promotion; SQLite evaluates them on the row's old values.
constexpr std::string_view kLabelPromotion =
    ", span_status = CASE WHEN span_status = 'pending_identity' THEN 'clean' ELSE span_status END"
    ", speaker_identity_status = CASE WHEN COALESCE(span_status, 'clean') IN ('clean', 'pending_identity') "
    "AND COALESCE(speaker_identity_status, '') NOT IN ('assigned', 'final') THEN 'assign_only' "
    "ELSE speaker_identity_status END";

// Only a positive index counts as an assignment. Writing 0 or -1 adds no clauses, so both statuses
// stay as they were. With index 2, a 'pending_identity' row becomes 'clean' and its identity
// 'assign_only', unless that is already 'assigned' or 'final'.
std::string_view label_promotion(std::int32_t speaker_index) { return speaker_index > 0 ? kLabelPromotion : ""; }

// A clock set before the epoch gives 0 rather than a negative stamp.
std::int64_t label_now() { return std::max<std::int64_t>(0, epoch_seconds_now()); }

// A system row of this id with a non-zero index: the only rows that take a final label.
constexpr std::string_view kLabelFinalRow = "id = ?1 AND speaker_index != 0 AND {} != 'microphone'";

// " AND sequence_number NOT IN (...)" for the rows a bulk write leaves alone; the numbers are
// integers, so they are written into the SQL as they are.
std::string labels_keep_clause(std::span<const std::int32_t> keep) {
    // An empty list must add no clause at all, so that the bulk write reaches every row its other
    // conditions match.
    if (keep.empty()) return {};
    return fmt::format(" AND sequence_number NOT IN ({})", fmt::join(keep, ", "));
}

}  // namespace

// Labels one row by its number within the session. The number alone is not enough: the row must
// also lie in the lane that the new index implies, so a system speaker can't land on a microphone
// row that has the same number.
Result<int> update_segment_speaker(Database& db, std::string_view session_id, std::int32_t sequence_number,
                                   std::string_view speaker, std::int32_t speaker_index) {
    std::string_view lane = speaker_index == 0 ? "microphone" : "system";
    // A positive index is written only where the span is clean, pending or NULL; rows in another
    // span status are not matched. Indexes 0 and -1 skip this test, so a label can be withdrawn
    // whatever the status.
    std::string_view settled =
        speaker_index > 0 ? " AND COALESCE(span_status, 'clean') IN ('clean', 'pending_identity')" : "";
    return db.execute(fmt::format("UPDATE segments SET speaker = ?1, speaker_index = ?2{} "
                                  "WHERE session_id = ?3 AND sequence_number = ?4 AND {} = ?5{}",
                                  label_promotion(speaker_index), kSegmentLane, settled),
                      {speaker, speaker_index, session_id, sequence_number, lane});
}

// Renames a speaker without moving rows: index and statuses stay. The lane test keeps a rename of
// index 0 to microphone rows and of any other index to system rows.
Result<int> update_all_segments_speaker(Database& db, std::string_view session_id, std::int32_t speaker_index,
                                        std::string_view speaker) {
    std::string_view lane = speaker_index == 0 ? "microphone" : "system";
    return db.execute(
        fmt::format("UPDATE segments SET speaker = ?1 WHERE session_id = ?2 AND speaker_index = ?3 AND {} = ?4",
                    kSegmentLane),
        {speaker, session_id, speaker_index, lane});
}

// Moves system rows from one index to another but leaves their `speaker` text and statuses alone,
// unlike reassign_all_speaker_segments, which writes all of them.
Result<int> relabel_segments_speaker(Database& db, std::string_view session_id, std::int32_t from_index,
                                     std::int32_t to_index, std::span<const std::int32_t> keep) {
    // Index 0 on either side is a quiet no-op here, where the reassignment below answers with an
    // error.
    if (from_index == 0 || to_index == 0) return 0;
    return db.execute(fmt::format("UPDATE segments SET speaker_index = ?1 "
                                  "WHERE session_id = ?2 AND speaker_index = ?3 AND {} != 'microphone'{}",
                                  kSegmentLane, labels_keep_clause(keep)),
                      {to_index, session_id, from_index});
}

// Moves a whole speaker's rows to another speaker and returns the sequence numbers of the rows it
// selected, less those in `keep`. Span status does not filter rows here: one that is neither clean
// nor pending still gets the new name and index, while its statuses stay.
Result<std::vector<std::int32_t>> reassign_all_speaker_segments(Database& db, std::string_view session_id,
                                                                std::int32_t from_index, std::string_view speaker,
                                                                std::int32_t to_index,
                                                                std::span<const std::int32_t> keep) {
    if (from_index == 0 || to_index == 0) {
        return std::unexpected(Error("microphone speaker lane cannot be bulk reassigned", ErrorKind::InvalidArgument));
    }
    // Held over both statements, so that no other user of this handle changes the rows between the
    // read and the write.
    auto guard = db.lock();
    // Both statements share this condition, which fixes ?1 and ?2; the update's own values
    // therefore start at ?3.
    std::string rows = fmt::format("session_id = ?1 AND speaker_index = ?2 AND {} != 'microphone'{}", kSegmentLane,
                                   labels_keep_clause(keep));
    // The numbers must be read first: once the update has changed speaker_index, the condition no
    // longer finds these rows.
    auto numbers = detail::read_rows_skipping(db, fmt::format("SELECT sequence_number FROM segments WHERE {}", rows),
                                              {session_id, from_index},
                                              [](const Statement& row) { return row.get<std::int32_t>(0); });
    if (!numbers) return std::unexpected(numbers.error());
    auto changed = db.execute(
        fmt::format("UPDATE segments SET speaker = ?3, speaker_index = ?4{} WHERE {}", label_promotion(to_index), rows),
        {session_id, from_index, speaker, to_index});
    if (!changed) return std::unexpected(changed.error());
    return numbers;
}

// Gives a speaker to the waiting rows (index -1) that lie wholly within the range, both ends
// included. For 10 to 20, a row of 10 to 20 is taken and one of 9.5 to 12 is left; a row with a
// NULL time never matches.
Result<int> update_pending_segments_in_range(Database& db, std::string_view session_id, double t_start, double t_end,
                                             std::int32_t speaker_index, std::string_view speaker,
                                             std::span<const std::int32_t> keep) {
    if (speaker_index == 0) return 0;
    return db.execute(fmt::format("UPDATE segments SET speaker = ?1, speaker_index = ?2{} "
                                  "WHERE session_id = ?3 AND speaker_index = -1 AND {} != 'microphone' "
                                  "AND start_time >= ?4 AND end_time <= ?5{}",
                                  label_promotion(speaker_index), kSegmentLane, labels_keep_clause(keep)),
                      {speaker, speaker_index, session_id, t_start, t_end});
}

// Tells two absences apart: an id with no row is an error, while a row whose label is NULL
// succeeds with an empty optional.
Result<std::optional<std::string>> get_segment_label_final_by_id(Database& db, std::int64_t segment_id) {
    auto label = db.query_one("SELECT speaker_label_final FROM segments WHERE id = ?1", {segment_id},
                              [](const Statement& row) { return row.get<std::optional<std::string>>(0); });
    if (!label) return std::unexpected(label.error());
    if (!*label) return std::unexpected(detail::no_row_error("segments", fmt::format("id {}", segment_id)));
    // The outer optional is the row and the inner one its column, so two dereferences leave the
    // nullable label.
    return std::move(**label);
}

// Stores the label and its tier only; speaker and speaker_index change when
// adopt_final_label_speaker_by_id runs. Microphone rows and rows of index 0 are not matched.
Status set_segment_label_final_by_id(Database& db, std::int64_t segment_id, std::string_view label) {
    return detail::execute_status(
        db,
        fmt::format("UPDATE segments SET speaker_label_final = ?2, speaker_label_tier = 'final', "
                    "last_refined_at = ?3 WHERE {}",
                    fmt::format(kLabelFinalRow, kSegmentLane)),
        {segment_id, label, label_now()});
}

// Removes label and tier but still stamps last_refined_at, as clearing is a change too. A speaker
// already adopted from the label stays on the row.
Status clear_segment_label_final_by_id(Database& db, std::int64_t segment_id) {
    return detail::execute_status(
        db,
        fmt::format("UPDATE segments SET speaker_label_final = NULL, speaker_label_tier = NULL, "
                    "last_refined_at = ?2 WHERE {}",
                    fmt::format(kLabelFinalRow, kSegmentLane)),
        {segment_id, label_now()});
}

// Makes the stored final label the row's actual speaker. Answers 0 without writing when the row
// doesn't qualify, has no label, or its label yields no positive index.
Result<int> adopt_final_label_speaker_by_id(Database& db, std::int64_t segment_id) {
    auto label = db.query_one(fmt::format("SELECT speaker_label_final FROM segments WHERE {}",
                                          fmt::format(kLabelFinalRow, kSegmentLane)),
                              {segment_id}, [](const Statement& row) { return row.get<std::optional<std::string>>(0); });
    if (!label) return std::unexpected(label.error());
    if (!*label || !**label) return 0;
    const std::int32_t index = display_index_from_label(std::string_view(***label), -1);
    if (index <= 0) return 0;
    // The name comes from the session's `speakers` entry for the new index, trimmed; when that
    // entry is missing or its name is NULL or blank, the label text itself is used. A name of "
    // Ann " is written as "Ann".
    return db.execute(
        fmt::format("UPDATE segments SET speaker_index = ?2, speaker = COALESCE((SELECT NULLIF(TRIM(s.display_name), "
                    "'') FROM speakers s WHERE s.session_id = segments.session_id AND s.speaker_index = ?2), "
                    "speaker_label_final) WHERE {}",
                    fmt::format(kLabelFinalRow, kSegmentLane)),
        {segment_id, index});
}

// The conditions sit in the UPDATE, so a row lacking any of them is left unchanged. A row still at
// index -1 needs an adopted speaker first. Once 'final', the identity is not lowered by the
// assignment promotion.
Result<int> mark_segment_identity_final_by_id(Database& db, std::int64_t segment_id) {
    return db.execute(fmt::format("UPDATE segments SET speaker_identity_status = 'final', last_refined_at = ?2 "
                                  "WHERE id = ?1 AND speaker_index > 0 AND {} != 'microphone' "
                                  "AND COALESCE(span_status, 'clean') = 'clean' AND speaker_label_final IS NOT NULL",
                                  kSegmentLane),
                      {segment_id, label_now()});
}

// Replaces all span columns of the row, and may store a weaker identity status than the caller
// passed. The lock spans the index read and the write that depends on it.
Status set_segment_span_metadata_by_id(Database& db, std::int64_t segment_id, const SpanMetadata& span) {
    auto guard = db.lock();
    auto index = db.query_one("SELECT speaker_index FROM segments WHERE id = ?1", {segment_id},
                              [](const Statement& row) { return row.get<std::int64_t>(0); });
    if (!index) return std::unexpected(index.error());
    const std::int64_t row_index = index->value_or(-1);
    // 'final' is kept in any case; another status needs a clean span and a row that already has a
    // speaker. With a clean span, 'assigned' is stored at index 2 but becomes 'pending' at index
    // -1. Trimming serves the comparison only; the text is stored as passed.
    const bool keep = trim(span.speaker_identity_status) == "final" || (row_index >= 0 && trim(span.span_status) == "clean");
    std::string_view identity = keep ? std::string_view(span.speaker_identity_status) : "pending";
    return detail::execute_status(
        db,
        "UPDATE segments SET span_status = ?1, span_boundary_source = ?2, span_confidence = ?3, "
        "span_evidence_json = ?4, speaker_identity_status = ?5 WHERE id = ?6",
        {span.span_status, span.span_boundary_source, detail::finite_f32_param(span.span_confidence),
         span.span_evidence_json, identity, segment_id});
}

// Picks the system rows fit to support an identity: a positive number used once, a clean span and
// at least 0.30 seconds. Microphone rows are dropped before grouping, so one sharing the number is
// no duplicate, but two system rows rule it out. A NULL span_status does not pass as clean here,
// unlike in the updates above. A row from 1.0 to 1.5 qualifies; one from 1.0 to 1.25 doesn't.
Result<std::set<std::int64_t>> live_identity_support_eligible_sequences(Database& db, std::string_view session_id) {
    // With exactly one row per group, MAX() is that row's value.
    auto numbers = db.query(
        fmt::format("SELECT sequence_number FROM segments WHERE session_id = ?1 AND {} != 'microphone' "
                    "GROUP BY sequence_number HAVING COUNT(*) = 1 AND MAX(span_status) = 'clean' "
                    "AND MAX(start_time) IS NOT NULL AND MAX(end_time) IS NOT NULL "
                    "AND MAX(end_time) - MAX(start_time) >= 0.30 AND sequence_number > 0",
                    kSegmentLane),
        {session_id}, [](const Statement& row) { return row.get<std::int64_t>(0); });
    if (!numbers) return std::unexpected(numbers.error());
    return std::set<std::int64_t>(numbers->begin(), numbers->end());
}

}  // namespace qv::db
