/*
 * Stores commitments as rows and reads them back as JSON objects. One column table drives both the
 * SELECT list and the row reader, so the two have to be given the same set of columns. The two
 * updates that return a row write first and then re-read it by id under one hold of the handle's
 * lock. The assignee_source written by one update decides whether a later model-made refresh may
 * touch the row.
 */
#include "db/commitments.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "core/unicode.h"
#include "db/database.h"
#include "db/json_row.h"
#include "db/row_reads.h"

namespace qv::db {

namespace {

using detail::JsonCol;

// The 13-key form; the 12-key form is its first twelve.
constexpr std::array<detail::JsonColumn, 13> kCommitmentColumns = {{
    {"id", JsonCol::Text},
    {"session_id", JsonCol::TextOrNull},
    {"type", JsonCol::Text},
    {"owner", JsonCol::Text},
    {"description", JsonCol::Text},
    {"assignee", JsonCol::TextOrNull},
    {"assignee_person_id", JsonCol::TextOrNull},
    {"assignee_source", JsonCol::TextOrNull},
    {"assignee_confidence", JsonCol::NumberOrNull},
    {"deadline", JsonCol::TextOrNull},
    {"status", JsonCol::Text},
    {"created_at", JsonCol::Text},
    {"mine", JsonCol::BoolOrNull},
}};
// Takes the array's leading entries, so order matters: a key inserted before "mine" would push
// created_at out of this form.
constexpr std::span<const detail::JsonColumn> kCommitmentListColumns{kCommitmentColumns.data(), 12};

Result<nlohmann::json> commitment_row(const Statement& row) {
    return detail::json_row(row, kCommitmentColumns);
}

// The row after an update, or "commitment not found".
Result<nlohmann::json> commitment_after_update(Database& db, std::string_view id) {
    // Two layers: the outer error is a failed read, the inner empty optional is an absent row.
    auto c = get_commitment_by_id(db, id);
    if (!c) return std::unexpected(c.error());
    // An UPDATE that matches no row still succeeds, so an unknown id first shows up here.
    if (!*c) return std::unexpected(Error("commitment not found", ErrorKind::NotFound));
    return std::move(**c);
}

}  // namespace

// Values bind by position: deadline is ?7, ahead of the person id, source and confidence, unlike
// the order in kCommitmentColumns.
Status add_commitment_with_assignment(Database& db, const NewCommitment& c) {
    return detail::execute_status(
        db,
        "INSERT OR REPLACE INTO commitments (id, session_id, type, owner, description, assignee, deadline, "
        "assignee_person_id, assignee_source, assignee_confidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        {c.id, c.session_id, c.type, c.owner, c.description, c.assignee, c.deadline, c.assignee_person_id,
         c.assignee_source, c.assignee_confidence});
}

// With no status, ?1 binds NULL and the first half of the OR lets every row through.
Result<std::vector<nlohmann::json>> get_commitments(Database& db, std::optional<std::string_view> status) {
    // rowid orders commitments added within the same second.
    static const std::string sql =
        fmt::format("SELECT {} FROM commitments WHERE (?1 IS NULL OR status = ?1) ORDER BY created_at DESC, rowid DESC",
                    detail::json_select_list(kCommitmentListColumns));
    // Uses its own mapper because commitment_row expects the thirteenth column, which this SELECT
    // leaves out.
    return detail::read_rows_skipping(
        db, sql, {status}, [](const Statement& row) { return detail::json_row(row, kCommitmentListColumns); });
}

Result<std::vector<nlohmann::json>> get_session_commitments(Database& db, std::string_view session_id,
                                                            std::optional<std::string_view> status) {
    static const std::string sql = fmt::format(
        "SELECT {} FROM commitments WHERE session_id = ?1 AND (?2 IS NULL OR status = ?2) "
        "ORDER BY created_at DESC, rowid DESC",
        detail::json_select_list(kCommitmentColumns));
    return detail::read_rows_skipping(db, sql, {session_id, status}, commitment_row);
}

Result<std::optional<nlohmann::json>> get_commitment_by_id(Database& db, std::string_view id) {
    // Built once; query_one reaches prepare, which looks up idle statements by their text, so
    // later calls can reuse the prepared one.
    static const std::string sql =
        fmt::format("SELECT {} FROM commitments WHERE id = ?1", detail::json_select_list(kCommitmentColumns));
    return db.query_one(sql, {id}, commitment_row);
}

// The current status is not tested: resolving a completed row again replaces its time and session,
// and an absent session_id stores NULL.
Status resolve_commitment(Database& db, std::string_view id, std::optional<std::string_view> session_id) {
    return detail::execute_status(db,
                                  "UPDATE commitments SET status = 'completed', resolved_at = datetime('now'), "
                                  "resolved_in_session = ?2 WHERE id = ?1",
                                  {id, session_id});
}

Result<nlohmann::json> update_commitment_mine(Database& db, std::string_view id, std::optional<bool> mine) {
    // Keeps other threads on this handle from changing the row between the write and the re-read;
    // the lock is re-entrant, so the calls below can take it again.
    auto guard = db.lock();
    if (auto r = detail::execute_status(db, "UPDATE commitments SET mine = ?2 WHERE id = ?1", {id, mine}); !r)
        return std::unexpected(r.error());
    // A failure here does not undo the UPDATE, unless the caller rolls back a transaction around
    // it.
    return commitment_after_update(db, id);
}

Result<nlohmann::json> update_commitment_assignee(Database& db, std::string_view id,
                                                  std::string_view assignee_person_id, std::string_view assignee_name) {
    // Trimmed before the empty check, so a name of blanks alone is refused too.
    std::string_view name = trim_unicode(assignee_name);
    if (name.empty()) return std::unexpected(Error("assignee name cannot be empty", ErrorKind::InvalidArgument));
    auto guard = db.lock();
    // ?2 fills both assignee and owner, keeping them equal; source 'user' makes
    // refresh_ai_commitment_assignee pass over the row from now on.
    if (auto r = detail::execute_status(db,
                                        "UPDATE commitments SET assignee = ?2, owner = ?2, assignee_person_id = ?3, "
                                        "assignee_source = 'user', assignee_confidence = 1.0 WHERE id = ?1",
                                        {id, name, assignee_person_id});
        !r)
        return std::unexpected(r.error());
    return commitment_after_update(db, id);
}

// For example, " Send Notes " finds an open "send notes". Rows with a NULL session_id never match,
// since = is not true for NULL.
Result<std::optional<std::string>> find_open_commitment_by_description(Database& db, std::string_view session_id,
                                                                       std::string_view description) {
    return db.query_one(
        "SELECT id FROM commitments WHERE session_id = ?1 AND status = 'open' "
        "AND LOWER(TRIM(description)) = LOWER(TRIM(?2)) LIMIT 1",
        {session_id, description}, [](const Statement& row) { return row.get<std::string>(0); });
}

// The guards sit in the UPDATE itself, so no other writer can slip in between test and write.
// COALESCE matters because NULL != 'user' is not true: without it, a row with no source would be
// skipped. A NULL source with a blank assignee is written; a NULL source with a filled assignee is
// not; source 'ai' is overwritten; source 'user' is kept even when the assignee is blank.
Result<int> refresh_ai_commitment_assignee(Database& db, std::string_view id, std::string_view name,
                                           std::optional<std::string_view> person_id, double confidence) {
    // A count of 0 means either an unknown id or a row the guards protected.
    return db.execute(
        "UPDATE commitments SET assignee = ?2, owner = ?2, assignee_person_id = ?3, assignee_source = 'ai', "
        "assignee_confidence = ?4 WHERE id = ?1 AND COALESCE(assignee_source, '') != 'user' "
        "AND (assignee IS NULL OR TRIM(assignee) = '' OR COALESCE(assignee_source, '') = 'ai')",
        {id, name, person_id, confidence});
}

}  // namespace qv::db
