#include "db/sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "db/database.h"
#include "db/json_values.h"
#include "db/row_reads.h"
#include "db/scoped.h"

namespace qv::db {

namespace {

// The newest sessions, searches and archive lists only: the lists stay quick to read and draw
// however many meetings the database holds.
constexpr std::int64_t kSessionListLimit = 50;

// The per-session tables a delete clears, children of `sessions` among them, in delete order.
constexpr std::array<std::string_view, 18> kSessionChildTables = {
    "briefing_cards", "commitments",         "facts",          "facts_archive",   "ground_truth_labels",
    "highlights",     "knowledge",           "local_action_items", "local_insights", "meeting_notes",
    "meeting_topics", "segment_embeddings",  "segment_tokens", "segments",        "speakers",
    "token_features", "transcript_suggestions", "user_questions",
};

// Title for archive and restore messages; any read failure reads as "Unknown".
std::string session_title_for_message(Database& db, std::string_view id, const std::string& scope) {
    auto title = db.query_one("SELECT COALESCE(title, 'Untitled') FROM sessions WHERE id = ?1 AND local_scope = ?2",
                              {id, scope}, [](const Statement& row) { return row.get<std::string>(0); });
    if (!title || !*title) return "Unknown";
    return std::move(**title);
}

Result<std::string> session_set_archived(Database& db, std::string_view id, std::optional<std::string_view> reason) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Result<std::string> {
        std::string title = session_title_for_message(db, id, scope);
        auto changed = db.execute(
            "UPDATE sessions SET archived = ?1, archive_reason = ?2 WHERE id = ?3 AND local_scope = ?4",
            {reason ? 1 : 0, reason, id, scope});
        if (!changed) return std::unexpected(changed.error());
        return title;
    });
}

Result<SessionSearchRow> session_search_row(const Statement& row) {
    auto c = detail::read_columns<std::string, std::optional<std::string>, std::string, std::optional<std::string>,
                                  std::int64_t>(row);
    if (!c) return std::unexpected(c.error());
    auto& [id, title, started, ended, total] = *c;
    return SessionSearchRow{std::move(id), title.value_or(""), std::move(started), std::move(ended), total};
}

}  // namespace

Result<SessionInfo> map_session_row(const Statement& row) {
    auto c = detail::read_columns<std::string, std::optional<std::string>, std::string, std::optional<std::string>,
                                  std::int32_t, std::optional<std::string>>(row);
    if (!c) return std::unexpected(c.error());
    auto& [id, title, started, ended, total, stream] = *c;
    return SessionInfo{std::move(id), std::move(title), std::move(started), std::move(ended), total, std::move(stream)};
}

Status create_session(Database& db, std::string_view id, std::optional<std::string_view> title) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Status {
        return detail::execute_status(db, "INSERT INTO sessions (id, title, local_scope) VALUES (?1, ?2, ?3)",
                                      {id, title, scope});
    });
}

Status end_session(Database& db, std::string_view id) {
    return detail::execute_status(
        db,
        "UPDATE sessions SET ended_at = datetime('now'), "
        "total_segments = (SELECT COUNT(*) FROM segments WHERE session_id = ?1) WHERE id = ?1",
        {id});
}

Status update_session_segment_count(Database& db, std::string_view id) {
    return detail::execute_status(
        db, "UPDATE sessions SET total_segments = (SELECT COUNT(*) FROM segments WHERE session_id = ?1) WHERE id = ?1",
        {id});
}

Status set_session_audio_unsaved(Database& db, std::string_view id, double seconds) {
    if (!(seconds > 0.0))
        return detail::execute_status(db, "UPDATE sessions SET audio_unsaved_s = NULL WHERE id = ?1", {id});
    return detail::execute_status(db, "UPDATE sessions SET audio_unsaved_s = ?2 WHERE id = ?1", {id, seconds});
}

Result<std::optional<double>> session_audio_unsaved(Database& db, std::string_view id) {
    auto got = db.query_one("SELECT audio_unsaved_s FROM sessions WHERE id = ?1", {id}, [](const Statement& row) {
        return row.is_null(0) ? std::optional<double>() : std::optional<double>(row.real(0));
    });
    if (!got) return std::unexpected(got.error().context(fmt::format("read unsaved seconds of {}", id)));
    return got->value_or(std::nullopt);
}

Result<std::vector<SessionInfo>> list_sessions(Database& db) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Result<std::vector<SessionInfo>> {
        return db.query(fmt::format("SELECT {} FROM sessions WHERE local_scope = ?1 AND COALESCE(archived, 0) = 0 "
                                    "ORDER BY started_at DESC LIMIT ?2",
                                    kSessionInfoColumns),
                        {scope, kSessionListLimit}, map_session_row);
    });
}

Result<std::vector<SessionSearchRow>> search_sessions(Database& db, std::string_view query) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Result<std::vector<SessionSearchRow>> {
        // The user's text is matched literally: its "%" and "_" are escaped, not wildcards.
        std::string pattern = fmt::format("%{}%", escape_like(query));
        return detail::read_rows_lenient(db, R"sql(
    SELECT s.id, s.title, s.started_at, s.ended_at, s.total_segments FROM sessions s
    WHERE s.local_scope = ?1
      AND (s.title LIKE ?2 ESCAPE '\'
           OR EXISTS (SELECT 1 FROM segments g WHERE g.session_id = s.id AND g.text LIKE ?2 ESCAPE '\'))
    ORDER BY s.started_at DESC LIMIT ?3)sql",
                                         {scope, pattern, kSessionListLimit}, session_search_row);
    });
}

Result<std::optional<SessionInfo>> get_session_info(Database& db, std::string_view id) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Result<std::optional<SessionInfo>> {
        return db.query_one(
            fmt::format("SELECT {} FROM sessions WHERE id = ?1 AND local_scope = ?2", kSessionInfoColumns),
            {id, scope}, map_session_row);
    });
}

Status update_session_title(Database& db, std::string_view id, std::string_view title) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Status {
        return detail::execute_status(db, "UPDATE sessions SET title = ?1 WHERE id = ?2 AND local_scope = ?3",
                                      {title, id, scope});
    });
}

Result<bool> update_session_title_if(Database& db, std::string_view id, std::string_view title,
                                     const std::optional<std::string>& expected) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Result<bool> {
        auto changed = db.execute("UPDATE sessions SET title = ?1 WHERE id = ?2 AND local_scope = ?3 AND title IS ?4",
                                  {title, id, scope, expected});
        if (!changed) return std::unexpected(changed.error());
        return *changed > 0;
    });
}

Result<std::string> archive_session(Database& db, std::string_view id, std::string_view reason) {
    return session_set_archived(db, id, reason);
}

Status require_session(Database& db, std::string_view id) {
    auto info = get_session_info(db, id);
    if (!info) return std::unexpected(info.error());
    if (!*info) return std::unexpected(detail::session_not_found(id));
    return {};
}

Result<std::string> unarchive_session(Database& db, std::string_view id) {
    // Restoring reads the session first: an id of no session in scope is an error, not a no-op.
    if (auto found = require_session(db, id); !found) return std::unexpected(found.error());
    return session_set_archived(db, id, std::nullopt);
}

Result<std::int64_t> archived_session_count(Database& db) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Result<std::int64_t> {
        return detail::query_count(db, "SELECT COUNT(*) FROM sessions WHERE local_scope = ?1 AND archived = 1",
                                   {scope});
    });
}

Result<std::vector<ArchivedSessionRow>> list_archived_sessions(Database& db) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Result<std::vector<ArchivedSessionRow>> {
        return detail::read_rows_lenient(
            db,
            "SELECT id, title, started_at, archive_reason, total_segments FROM sessions "
            "WHERE local_scope = ?1 AND archived = 1 ORDER BY started_at DESC LIMIT ?2",
            {scope, kSessionListLimit}, [](const Statement& row) -> Result<ArchivedSessionRow> {
                auto c = detail::read_columns<std::string, std::optional<std::string>, std::string,
                                              std::optional<std::string>, std::int32_t>(row);
                if (!c) return std::unexpected(c.error());
                auto& [id, title, started, reason, total] = *c;
                return ArchivedSessionRow{std::move(id), std::move(title), std::move(started), std::move(reason), total};
            });
    });
}

Status delete_session(Database& db, std::string_view id) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Status {
        auto not_found = [&] { return std::unexpected(detail::session_not_found(id)); };
        // One transaction, so a failure part-way leaves the session whole rather than half
        // deleted; immediate, because it reads the session before its first write.
        return db.transaction(
            [&]() -> Status {
                auto found = db.query_one("SELECT COUNT(*) FROM sessions WHERE id = ?1 AND local_scope = ?2", {id, scope},
                                          [](const Statement& row) { return row.get<std::int64_t>(0); });
                if (!found) return std::unexpected(found.error());
                if (found->value_or(0) == 0) return not_found();
                for (auto table : kSessionChildTables) {
                    auto r = db.execute(fmt::format("DELETE FROM {} WHERE session_id = ?1", table), {id});
                    if (!r) return std::unexpected(r.error());
                }
                auto detached = db.execute("UPDATE meeting_prep SET session_id = NULL WHERE session_id = ?1 AND local_scope = ?2",
                                           {id, scope});
                if (!detached) return std::unexpected(detached.error());
                auto deleted = db.execute("DELETE FROM sessions WHERE id = ?1 AND local_scope = ?2", {id, scope});
                if (!deleted) return std::unexpected(deleted.error());
                if (*deleted == 0) return not_found();
                return {};
            },
            TxMode::Immediate);
    });
}

Status create_continued_session(Database& db, std::string_view from_id, std::string_view new_id) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Status {
        auto old = db.query_one("SELECT title, stream_id FROM sessions WHERE id = ?1 AND local_scope = ?2", {from_id, scope},
                                [](const Statement& row) {
                                    return detail::read_columns<std::optional<std::string>, std::optional<std::string>>(row);
                                });
        if (!old) return std::unexpected(old.error());
        if (!*old) return std::unexpected(detail::session_not_found(from_id));
        const auto& [title, stream_id] = **old;
        std::string new_title = title && !title->empty() ? fmt::format("{} (continued)", *title)
                                                         : std::string("Untitled Meeting (continued)");
        return detail::execute_status(
            db, "INSERT INTO sessions (id, title, stream_id, continued_from, local_scope) VALUES (?1, ?2, ?3, ?4, ?5)",
            {new_id, new_title, stream_id, from_id, scope});
    });
}

std::optional<std::string> get_continued_from(Database& db, std::string_view id) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::nullopt;
    auto link = db.query_one("SELECT continued_from FROM sessions WHERE id = ?1 AND local_scope = ?2", {id, *scope},
                             [](const Statement& row) { return row.get<std::optional<std::string>>(0); });
    if (!link || !*link) return std::nullopt;
    return std::move(**link);
}

Result<std::vector<UnscannedSessionRow>> get_unscanned_sessions(Database& db) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Result<std::vector<UnscannedSessionRow>> {
        // The session id is matched inside the task's context as itself, wildcards escaped.
        return detail::read_rows_lenient(db, R"sql(
    SELECT s.id, COALESCE(s.title, 'Untitled'), s.total_segments FROM sessions s
    WHERE s.local_scope = ?1 AND s.ended_at IS NOT NULL AND s.total_segments >= 10
      AND NOT EXISTS (
        SELECT 1 FROM agent_tasks t
        WHERE t.task_type = 'scan_transcript'
          AND t.status IN ('done', 'pending', 'in_progress')
          AND t.context LIKE '%' || replace(replace(replace(s.id, '\', '\\'), '%', '\%'), '_', '\_') || '%' ESCAPE '\')
    ORDER BY s.started_at DESC LIMIT 5)sql",
                                         {scope}, [](const Statement& row) -> Result<UnscannedSessionRow> {
                                             auto c = detail::read_columns<std::string, std::string, std::int32_t>(row);
                                             if (!c) return std::unexpected(c.error());
                                             auto& [id, title, total] = *c;
                                             return UnscannedSessionRow{std::move(id), std::move(title), total};
                                         });
    });
}

Result<std::vector<nlohmann::json>> get_pending_preps(Database& db) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Result<std::vector<nlohmann::json>> {
        return detail::read_rows_lenient(
            db, R"sql(
    SELECT id, title, people, topics, goal, status, created_at, generated_notes, research_plan, scheduled_start_at,
           scheduled_end_at, calendar_name, meeting_location, attendee_count
    FROM meeting_prep WHERE local_scope = ?1 AND status = 'prep'
    ORDER BY COALESCE(scheduled_start_at, created_at) ASC)sql",
            {scope}, [](const Statement& row) -> Result<nlohmann::json> {
                static constexpr std::array<const char*, 13> names = {
                    "id",      "title",         "people",           "topics",           "goal",
                    "status",  "created_at",    "generated_notes",  "research_plan",    "scheduled_start_at",
                    "scheduled_end_at", "calendar_name", "meeting_location"};
                static constexpr std::array<bool, 13> required = {true, true, false, false, false, true, true,
                                                                  false, false, false, false, false, false};
                nlohmann::json out = nlohmann::json::object();
                for (int col = 0; col < 13; ++col) {
                    auto v = row.get<std::optional<std::string>>(col);
                    if (!v) return std::unexpected(v.error());
                    if (!*v && required[col]) return std::unexpected(Error(fmt::format("column {} is NULL", names[col])));
                    out[names[col]] = detail::json_or_null<nlohmann::json>(*v);
                }
                auto attendees = row.get<std::optional<std::int64_t>>(13);
                if (!attendees) return std::unexpected(attendees.error());
                out["attendee_count"] = attendees->value_or(0);
                return out;
            });
    });
}

Result<std::uint64_t> close_orphaned_sessions(Database& db, const OrphanAudioSeconds& audio_seconds) {
    auto guard = db.lock();
    struct Open {
        std::string id;
        double last_row_end;
    };
    auto open = db.query(
        "SELECT id, (SELECT MAX(end_time) FROM segments WHERE session_id = sessions.id) FROM sessions "
        "WHERE ended_at IS NULL",
        {}, [](const Statement& row) { return Open{row.text(0), row.is_null(1) ? 0.0 : row.real(1)}; });
    if (!open) return std::unexpected(open.error());
    std::uint64_t closed = 0;
    for (const auto& session : *open) {
        // The recording ran at least as long as its last row and its last audio on disk.
        double seconds = std::isfinite(session.last_row_end) ? std::max(session.last_row_end, 0.0) : 0.0;
        if (audio_seconds)
            if (auto kept = audio_seconds(session.id); kept && std::isfinite(*kept)) seconds = std::max(seconds, *kept);
        auto n = db.execute(
            "UPDATE sessions SET ended_at = datetime(started_at, printf('+%.3f seconds', ?2)), "
            "total_segments = (SELECT COUNT(*) FROM segments WHERE session_id = ?1), "
            "title = COALESCE(title, '') || ' (incomplete)' WHERE id = ?1 AND ended_at IS NULL",
            {session.id, seconds});
        if (!n) return std::unexpected(n.error());
        closed += static_cast<std::uint64_t>(*n);
    }
    if (closed > 0) qv::log("[db] Closed {} orphaned sessions from previous crashes", closed);
    return closed;
}

}  // namespace qv::db
