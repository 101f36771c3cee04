/*
 * Keeps named groups of sessions and answers which sessions belong to each. Every function takes
 * the handle's lock, reads the active local scope and puts that scope into its SQL, so an id from
 * another scope behaves like one that does not exist. The lock is held until the function returns,
 * which keeps steps that depend on each other together. Membership is stored on the session row,
 * not in the stream, so joining, leaving and counting all work on `sessions`.
 */
#include "db/streams.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "db/database.h"
#include "db/json_values.h"
#include "db/row_reads.h"
#include "db/sessions.h"

namespace qv::db {

// An absent description or type is bound as NULL. The name is stored as given, without looking for
// an existing stream of that name.
Result<std::string> create_stream(Database& db, std::string_view name, std::optional<std::string_view> description,
                                  std::optional<std::string_view> stream_type) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    std::string id = new_uuid_v4();
    auto r = db.execute(
        "INSERT INTO meeting_streams (id, name, description, stream_type, local_scope) VALUES (?1, ?2, ?3, ?4, ?5)",
        {id, name, description, stream_type, *scope});
    if (!r) return std::unexpected(r.error());
    return id;
}

Status delete_stream(Database& db, std::string_view id) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // The stream row goes last: if a step fails, the stream still exists and can be deleted again,
    // and no session or prep in scope is left pointing at a missing stream. All three statements
    // use the same two parameters, so one argument list serves them.
    for (std::string_view sql : {
             "UPDATE sessions SET stream_id = NULL WHERE stream_id = ?1 AND local_scope = ?2",
             "UPDATE meeting_prep SET stream_id = NULL WHERE stream_id = ?1 AND local_scope = ?2",
             "DELETE FROM meeting_streams WHERE id = ?1 AND local_scope = ?2",
         }) {
        if (auto r = db.execute(sql, {id, *scope}); !r) return std::unexpected(r.error());
    }
    return {};
}

Result<std::vector<nlohmann::json>> list_streams(Database& db) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // A NULL `archived` counts as not archived: sessions with NULL, 0 and 1 give a count of 2. The
    // subquery repeats the scope test because the outer one covers only the stream rows.
    return detail::read_rows_lenient(db, R"sql(
SELECT m.id, m.name, m.description, m.stream_type, m.tags, m.created_at,
       (SELECT COUNT(*) FROM sessions s
        WHERE s.local_scope = ?1 AND s.stream_id = m.id AND COALESCE(s.archived, 0) = 0)
FROM meeting_streams m WHERE m.local_scope = ?1 ORDER BY m.created_at DESC)sql",
                                     {*scope}, [](const Statement& row) -> Result<nlohmann::json> {
                                         // The types follow the SELECT's column order, so a column
                                         // added or moved there must change here too. Columns that
                                         // may be NULL are optional; a NULL in one of the others
                                         // fails the row's decoding.
                                         auto c = detail::read_columns<
                                             std::string, std::string, std::optional<std::string>,
                                             std::optional<std::string>, std::optional<std::string>, std::string,
                                             std::int32_t>(row);
                                         if (!c) return std::unexpected(c.error());
                                         auto& [id, name, description, type, tags, created, count] = *c;
                                         return nlohmann::json{
                                             {"id", id},
                                             {"name", name},
                                             {"description", detail::json_or_null<nlohmann::json>(description)},
                                             {"stream_type", detail::json_or_null<nlohmann::json>(type)},
                                             {"tags", detail::json_or_null<nlohmann::json>(tags)},
                                             {"created_at", created},
                                             {"session_count", count}};
                                     });
}

// Since a failure looks the same as no match, a caller that creates a stream on none may add a
// second one with the same name.
std::optional<std::string> find_stream_by_name(Database& db, std::string_view name) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::nullopt;
    // SQLite's built-in LOWER folds only ASCII, so "Weekly Sync" finds "weekly sync" but "É" does
    // not find "é".
    auto id = db.query_one("SELECT id FROM meeting_streams WHERE local_scope = ?1 AND LOWER(name) = LOWER(?2)",
                           {*scope, name}, [](const Statement& row) { return row.get<std::string>(0); });
    // The outer test is a failed query, the inner one a query without a row.
    if (!id || !*id) return std::nullopt;
    return std::move(**id);
}

Result<bool> stream_exists(Database& db, std::string_view id) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // The selected value is not used; whether a row came back is the answer.
    auto found = db.query_one("SELECT 1 FROM meeting_streams WHERE id = ?1 AND local_scope = ?2", {id, *scope},
                              [](const Statement&) { return true; });
    if (!found) return std::unexpected(found.error());
    return found->has_value();
}

Status add_session_to_stream(Database& db, std::string_view session_id, std::string_view stream_id) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // One UPDATE tests the session and the stream together, so there is no gap between check and
    // change. SQLite counts matched rows even if the value stays the same, so adding a session to
    // the stream it is already in still counts 1 and succeeds.
    auto changed = db.execute(
        "UPDATE sessions SET stream_id = ?1 WHERE id = ?2 AND local_scope = ?3 "
        "AND EXISTS (SELECT 1 FROM meeting_streams WHERE id = ?1 AND local_scope = ?3)",
        {stream_id, session_id, *scope});
    if (!changed) return std::unexpected(changed.error());
    if (*changed > 0) return {};
    // Nothing moved: say which of the two is not there, never a success.
    auto stream = stream_exists(db, stream_id);
    // The stream is tested first, so when both are missing the error names the stream. If it
    // exists, the session must be what did not match.
    if (!stream) return std::unexpected(stream.error());
    if (!*stream) return fail(fmt::format("Stream not found: {}", stream_id), ErrorKind::NotFound);
    return fail(fmt::format("Session not found: {}", session_id), ErrorKind::NotFound);
}

Result<std::vector<SessionInfo>> get_stream_sessions(Database& db, std::string_view stream_id) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // Only the constant column list is formatted into the SQL; scope and stream id are bound. That
    // list and map_session_row must agree on column order.
    return detail::read_rows_lenient(
        db,
        fmt::format("SELECT {} FROM sessions WHERE local_scope = ?1 AND stream_id = ?2 AND COALESCE(archived, 0) = 0 "
                    "ORDER BY started_at ASC",
                    kSessionInfoColumns),
        {*scope, stream_id}, map_session_row);
}

}  // namespace qv::db
