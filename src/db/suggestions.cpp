/*
 * Stores suggested changes to a transcript's text or speakers and tracks them by a status column.
 * A suggestion is added, listed for its session while its status is 'pending', and drops out of
 * that list once another status is written. Rows are found by session or suggestion id alone, with
 * no local scope test, so a caller that cares about scope can look up the owning session first.
 */
#include "db/suggestions.h"

#include "db/database.h"
#include "db/json_values.h"
#include "db/row_reads.h"

namespace qv::db {

namespace {

// Decodes one row of the pending query; the types, the names and the fields being filled all
// follow that SELECT's column order.
Result<PendingSuggestion> suggestion_row(const Statement& row) {
    auto c = detail::read_columns<std::string, std::string, std::optional<std::int64_t>, std::optional<std::string>,
                                  std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                                  double, std::string, std::string>(row);
    if (!c) return std::unexpected(c.error());
    auto& [id, type, seq, orig_text, new_text, orig_speaker, new_speaker, confidence, reason, created] = *c;
    return PendingSuggestion{std::move(id),           std::move(type),        seq,
                             std::move(orig_text),    std::move(new_text),    std::move(orig_speaker),
                             std::move(new_speaker),  confidence,             std::move(reason),
                             std::move(created)};
}

}  // namespace

// Optional values that are absent are written as null, so every key is present in the object.
void to_json(nlohmann::json& j, const PendingSuggestion& s) {
    j = nlohmann::json::object();
    j["id"] = s.id;
    j["type"] = s.type;
    j["sequence_number"] = detail::json_or_null<nlohmann::json>(s.sequence_number);
    j["original_text"] = detail::json_or_null<nlohmann::json>(s.original_text);
    j["suggested_text"] = detail::json_or_null<nlohmann::json>(s.suggested_text);
    j["original_speaker"] = detail::json_or_null<nlohmann::json>(s.original_speaker);
    j["suggested_speaker"] = detail::json_or_null<nlohmann::json>(s.suggested_speaker);
    // JSON has no NaN or infinity, so this number takes a different helper from the optional
    // fields.
    j["confidence"] = detail::json_finite_or_null<nlohmann::json>(s.confidence);
    j["reason"] = s.reason;
    j["created_at"] = s.created_at;
}

// When the id already exists, REPLACE deletes the old row and inserts a new one. Columns not
// listed here, such as status and created_at, then return to their defaults instead of keeping
// their old values.
Status add_suggestion(Database& db, const NewSuggestion& s) {
    return detail::execute_status(
        db,
        "INSERT OR REPLACE INTO transcript_suggestions (id, session_id, suggestion_type, sequence_number, "
        "original_text, suggested_text, original_speaker, suggested_speaker, confidence, reason) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        {s.id, s.session_id, s.suggestion_type, s.sequence_number, s.original_text, s.suggested_text,
         s.original_speaker, s.suggested_speaker, s.confidence, s.reason});
}

// The newest come first, so when there are more than the limit, the oldest are left out.
Result<std::vector<PendingSuggestion>> get_pending_suggestions(Database& db, std::string_view session_id) {
    return detail::read_rows_lenient(
        db,
        "SELECT id, suggestion_type, sequence_number, original_text, suggested_text, original_speaker, "
        "suggested_speaker, confidence, reason, created_at FROM transcript_suggestions "
        "WHERE session_id = ?1 AND status = 'pending' ORDER BY created_at DESC LIMIT ?2",
        {session_id, kPendingSuggestionLimit}, suggestion_row);
}

// The status is written as given, whatever the row held before; writing "pending" puts a
// suggestion back on the list.
Status resolve_suggestion(Database& db, std::string_view id, std::string_view status) {
    return detail::execute_status(db, "UPDATE transcript_suggestions SET status = ?1 WHERE id = ?2", {status, id});
}

// An error means the query failed, while an empty optional means no suggestion has this id.
Result<std::optional<std::string>> get_suggestion_session(Database& db, std::string_view id) {
    return db.query_one("SELECT session_id FROM transcript_suggestions WHERE id = ?1", {id},
                        [](const Statement& row) { return row.get<std::string>(0); });
}

}  // namespace qv::db
