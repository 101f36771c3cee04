/*
 * Stores small pieces of application state in SQLite: settings, profile, chats, user questions,
 * completeness scores, progress cursors and note states. Nothing is cached, so each call goes to
 * the database. Cursors carry the most logic: set_live_cursor only ever raises a number, and the
 * per-session reads turn joined rows into flat records with cursor_row, which group_cursor_rows
 * then folds into one record per session. Some reads hide a failure behind a default value while
 * others return the error, so callers cannot treat the two kinds alike.
 */
#include "db/state.h"

#include <fmt/format.h>

#include "core/uuid.h"
#include "db/database.h"
#include "db/row_reads.h"

namespace qv::db {

std::optional<std::string> get_setting(Database& db, std::string_view key) {
    auto v = db.query_one("SELECT value FROM app_settings WHERE key = ?1", {key},
                          [](const Statement& row) { return row.get<std::string>(0); });
    // A failed read looks the same to the caller as a key that was never set; the missing key
    // itself is the empty optional returned below.
    if (!v) return std::nullopt;
    return std::move(*v);
}

Status set_setting(Database& db, std::string_view key, std::string_view value) {
    // REPLACE deletes the old row and inserts a new one, so a column added to the table but not
    // listed here would go back to its default on each write.
    return detail::execute_status(db, "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", {key, value});
}

Result<std::vector<std::pair<std::string, std::string>>> get_user_profile(Database& db) {
    // Sorting by key makes the order independent of when each entry was last written.
    return detail::read_rows_skipping(db, "SELECT key, value FROM user_profile ORDER BY key", {},
                                      [](const Statement& row) -> Result<std::pair<std::string, std::string>> {
                                          auto c = detail::read_columns<std::string, std::string>(row);
                                          if (!c) return std::unexpected(c.error());
                                          return std::pair{std::move(std::get<0>(*c)), std::move(std::get<1>(*c))};
                                      });
}

Status set_user_profile(Database& db, std::string_view key, std::string_view value) {
    // datetime('now') is UTC, and it is taken anew on each write, even when the value stays the
    // same.
    return detail::execute_status(
        db, "INSERT OR REPLACE INTO user_profile (key, value, updated_at) VALUES (?1, ?2, datetime('now'))",
        {key, value});
}

std::string load_chat_history(Database& db, std::string_view context_type, std::optional<std::string_view> context_id) {
    // In SQL `context_id = NULL` is never true, so a chat without a context id needs the second
    // branch to be found.
    auto v = db.query_one(
        "SELECT messages FROM chat_history WHERE context_type = ?1 "
        "AND (context_id = ?2 OR (?2 IS NULL AND context_id IS NULL)) LIMIT 1",
        {context_type, context_id}, [](const Statement& row) { return row.get<std::string>(0); });
    // A failed read also gives the empty chat, so a caller that saves the result back can
    // overwrite a history it could not read.
    if (!v || !*v) return std::string(kEmptyChat);
    return std::move(**v);
}

Status save_chat_history(Database& db, std::string_view context_type, std::optional<std::string_view> context_id,
                         std::string_view messages) {
    // The id folds type and context into one text that is never NULL: type "prep" without a
    // context gives "prep:general". A conflict target on the two columns would miss that case,
    // because SQLite treats NULLs in a unique index as distinct. load_chat_history searches by the
    // columns, not by this id.
    std::string id = fmt::format("{}:{}", context_type, context_id.value_or("general"));
    return detail::execute_status(
        db,
        "INSERT INTO chat_history (id, context_type, context_id, messages, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET messages = excluded.messages, updated_at = datetime('now')",
        {id, context_type, context_id, messages});
}

Status create_user_question(Database& db, std::string_view id, std::string_view session_id, std::string_view kind,
                            std::string_view prompt, std::string_view context) {
    // Status and created_at are left to the table's defaults, and get_pending_user_questions finds
    // the row only while its status reads 'pending'. There is no conflict clause, so a repeated id
    // is not turned into an update.
    return detail::execute_status(db,
                                  "INSERT INTO user_questions (id, session_id, kind, prompt, context) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5)",
                                  {id, session_id, kind, prompt, context});
}

Result<bool> update_user_question(Database& db, std::string_view id, std::string_view status,
                                  std::optional<std::string_view> answer) {
    // The old status is not tested, so a later call overwrites an earlier answer. answered_at is
    // stamped for any status given, also when the answer is none, which stores NULL.
    auto n = db.execute("UPDATE user_questions SET status = ?2, answer = ?3, answered_at = datetime('now') WHERE id = ?1",
                        {id, status, answer});
    if (!n) return std::unexpected(n.error());
    // False means that no question has this id; writing the same values again still counts as a
    // change.
    return *n > 0;
}

Result<std::vector<UserQuestionRow>> get_pending_user_questions(Database& db, std::string_view session_id) {
    return db.query(
        "SELECT id, session_id, kind, prompt, context, status, answer, created_at, answered_at FROM user_questions "
        "WHERE session_id = ?1 AND status = 'pending' ORDER BY created_at ASC",
        {session_id}, [](const Statement& row) -> Result<UserQuestionRow> {
            auto c = detail::read_columns<std::string, std::string, std::string, std::string, std::string,
                                          std::string, std::optional<std::string>, std::string,
                                          std::optional<std::string>>(row);
            if (!c) return std::unexpected(c.error());
            // The names follow the SELECT order and the fields of UserQuestionRow. Seven of the
            // nine columns are plain strings, so swapping two of them would still compile and
            // silently mix up the fields.
            auto& [id, session, kind, prompt, context, status, answer, created, answered] = *c;
            return UserQuestionRow{std::move(id),     std::move(session), std::move(kind),
                                   std::move(prompt), std::move(context), std::move(status),
                                   std::move(answer), std::move(created), std::move(answered)};
        });
}

std::pair<std::int32_t, std::int32_t> get_entity_completeness(Database& db, std::string_view entity) {
    auto v = db.query_one("SELECT score, last_yield FROM entity_completeness WHERE entity = ?1", {entity},
                          [](const Statement& row) { return detail::read_columns<std::int32_t, std::int32_t>(row); });
    // A failed read, an unknown entity and a stored pair of zeros all look the same to the caller.
    if (!v || !*v) return {0, 0};
    return {std::get<0>(**v), std::get<1>(**v)};
}

Status set_entity_completeness(Database& db, std::string_view entity, std::int32_t score, std::int32_t last_yield) {
    // last_research is set to the current time on insert and on update alike, so it moves even
    // when score and yield are unchanged.
    return detail::execute_status(db,
                                  "INSERT INTO entity_completeness (entity, score, last_research, last_yield) "
                                  "VALUES (?1, ?2, datetime('now'), ?3) "
                                  "ON CONFLICT(entity) DO UPDATE SET score = excluded.score, "
                                  "last_research = datetime('now'), last_yield = excluded.last_yield",
                                  {entity, score, last_yield});
}

Result<std::optional<std::int32_t>> get_live_cursor(Database& db, std::string_view session_id,
                                                    std::string_view cursor_kind) {
    auto v = db.query_one("SELECT last_seq FROM live_progress_cursor WHERE session_id = ?1 AND cursor_kind = ?2",
                          {session_id, cursor_kind},
                          [](const Statement& row) { return row.get<std::optional<std::int32_t>>(0); });
    if (!v) return std::unexpected(v.error());
    // No row for this kind. A row whose last_seq is NULL goes on to the return below and comes out
    // as none too, while a failed read has already been returned as an error.
    if (!*v) return std::optional<std::int32_t>{};
    return **v;
}

Status set_live_cursor(Database& db, std::string_view session_id, std::string_view cursor_kind,
                       std::int32_t last_seq) {
    // The cursor never moves back: with 12 stored, writing 9 leaves 12 and writing 15 gives 15.
    // COALESCE is needed because SQLite's two-argument MAX returns NULL when either side is NULL.
    // updated_at advances even when the number does not, and sessions_with_unended_pass sorts by
    // it.
    return detail::execute_status(db,
                                  "INSERT INTO live_progress_cursor (session_id, cursor_kind, last_seq, updated_at) "
                                  "VALUES (?1, ?2, ?3, datetime('now')) "
                                  "ON CONFLICT(session_id, cursor_kind) DO UPDATE SET "
                                  "last_seq = MAX(COALESCE(last_seq, excluded.last_seq), excluded.last_seq), "
                                  "updated_at = excluded.updated_at",
                                  {session_id, cursor_kind, last_seq});
}

std::int32_t SessionCursors::value(std::string_view kind) const {
    for (const auto& [k, v] : values)
        if (k == kind) return v;
    // A kind that is not in the list reads as 0, the same as a stored 0.
    return 0;
}

namespace {

// One joined row of session and cursor. An empty kind stands for a session without a matching
// cursor.
struct CursorRow {
    std::string session_id, started_at, kind;
    std::int32_t value = 0;
};

// Rows of one session follow each other: a new session id starts a new record.
std::vector<SessionCursors> group_cursor_rows(std::vector<CursorRow> rows) {
    std::vector<SessionCursors> out;
    for (auto& r : rows) {
        // Only the last record is compared, so the query's ORDER BY must keep a session's rows
        // together: rows of sessions A, A, B give two records, but A, B, A would give three.
        if (out.empty() || out.back().session_id != r.session_id)
            out.push_back({.session_id = r.session_id, .started_at = r.started_at, .values = {}});
        // The row of a session without cursors still creates its record above, but adds no value
        // to it.
        if (!r.kind.empty()) out.back().values.emplace_back(std::move(r.kind), r.value);
    }
    return out;
}

// Shared by both cursor queries, which must select session id, start time, kind and number in this
// order. The last three are read as optional because a LEFT JOIN without a match fills the cursor
// columns with NULL; they become empty text or 0.
Result<CursorRow> cursor_row(const Statement& row) {
    auto id = row.get<std::string>(0);
    if (!id) return std::unexpected(id.error());
    auto started = row.get<std::optional<std::string>>(1);
    if (!started) return std::unexpected(started.error());
    auto kind = row.get<std::optional<std::string>>(2);
    if (!kind) return std::unexpected(kind.error());
    auto value = row.get<std::optional<std::int32_t>>(3);
    if (!value) return std::unexpected(value.error());
    return CursorRow{std::move(*id), started->value_or(""), kind->value_or(""), value->value_or(0)};
}

}  // namespace

Result<std::vector<SessionCursors>> sessions_with_cursors(Database& db, std::string_view prefix) {
    // substr compares the prefix literally and by case, where LIKE would take "_" and "%" as
    // wildcards; an empty prefix matches every kind. Sorting by session id after the start time
    // keeps two sessions that started at the same moment from interleaving, which the grouping
    // relies on. The join leaves out cursors whose session no longer exists.
    auto rows = db.query("SELECT c.session_id, s.started_at, c.cursor_kind, c.last_seq FROM live_progress_cursor c "
                         "JOIN sessions s ON s.id = c.session_id "
                         "WHERE substr(c.cursor_kind, 1, length(?1)) = ?1 "
                         "ORDER BY s.started_at DESC, c.session_id, c.cursor_kind",
                         {prefix}, cursor_row);
    if (!rows) return std::unexpected(rows.error());
    return group_cursor_rows(std::move(*rows));
}

Result<std::optional<SessionCursors>> session_cursors(Database& db, std::string_view session_id,
                                                      std::string_view prefix) {
    // The prefix test belongs in the ON clause: in the WHERE it would drop a session that has no
    // matching cursor, and the caller could not tell it from an unknown session.
    auto rows = db.query("SELECT s.id, s.started_at, c.cursor_kind, c.last_seq FROM sessions s "
                         "LEFT JOIN live_progress_cursor c ON c.session_id = s.id "
                         "AND substr(c.cursor_kind, 1, length(?2)) = ?2 "
                         "WHERE s.id = ?1 ORDER BY c.cursor_kind",
                         {session_id, prefix}, cursor_row);
    if (!rows) return std::unexpected(rows.error());
    auto grouped = group_cursor_rows(std::move(*rows));
    // Empty only when the session itself does not exist. Otherwise the WHERE admits a single
    // session, so there is exactly one group.
    if (grouped.empty()) return std::optional<SessionCursors>{};
    return std::optional<SessionCursors>(std::move(grouped.front()));
}

Result<std::vector<std::pair<std::string, std::int32_t>>> sessions_with_unended_pass(Database& db,
                                                                                    std::string_view begun_kind,
                                                                                    std::string_view ended_kind) {
    // The number returned is how far the ended cursor trails the begun one: begun 5 and ended 3
    // give 2, begun 5 with no ended row gives 5, and equal numbers leave the session out. Sessions
    // whose begun cursor was written longest ago come first.
    return db.query(
        "SELECT b.session_id, b.last_seq - COALESCE(e.last_seq, 0) FROM live_progress_cursor b "
        "JOIN sessions s ON s.id = b.session_id "
        "LEFT JOIN live_progress_cursor e ON e.session_id = b.session_id AND e.cursor_kind = ?2 "
        "WHERE b.cursor_kind = ?1 AND b.last_seq > COALESCE(e.last_seq, 0) "
        "ORDER BY b.updated_at, b.session_id",
        {begun_kind, ended_kind}, [](const Statement& row) -> Result<std::pair<std::string, std::int32_t>> {
            auto id = row.get<std::string>(0);
            if (!id) return std::unexpected(id.error());
            auto behind = row.get<std::int32_t>(1);
            if (!behind) return std::unexpected(behind.error());
            return std::pair{std::move(*id), *behind};
        });
}

Status set_notes_state(Database& db, std::string_view prep_id, std::string_view section_hash,
                       std::string_view content_preview, std::string_view state) {
    // The id is new on each call, so an older state is replaced only through a uniqueness rule on
    // the other columns, and the replacing row carries a different id.
    return detail::execute_status(
        db,
        "INSERT OR REPLACE INTO notes_user_state (id, prep_id, section_hash, content_preview, state) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        {new_uuid_v4(), prep_id, section_hash, content_preview, state});
}

Result<std::int64_t> facts_updated_today(Database& db) {
    // Counts by creation time, so a fact created earlier and changed today is not included.
    // date('now') is the UTC date, so the day turns at UTC midnight, not local midnight.
    return detail::query_count(db, "SELECT COUNT(*) FROM facts WHERE created_at >= date('now')");
}

}  // namespace qv::db
