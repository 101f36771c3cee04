#include "db/notes.h"

#include <chrono>

#include <fmt/format.h>

#include "db/database.h"
#include "db/json_values.h"
#include "db/row_reads.h"
#include "db/scoped.h"
#include "db/sessions.h"

namespace qv::db {

TelemetryCounter GET_NOTES_COUNT;

namespace {

// One statement on a note by id (?1), with its value as ?2, only when the note's own session is
// in the active scope.
Status notes_update_in_scope(Database& db, std::string_view set_clause, std::string_view id,
                             std::optional<std::string_view> value) {
    auto r = detail::execute_in_scope(
        db,
        fmt::format("{} WHERE id = ?1 AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = meeting_notes.session_id "
                    "AND s.local_scope = ?3)",
                    set_clause),
        id, value);
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::vector<std::string>> notes_previews(Database& db, std::string_view prep_id, std::string_view state) {
    return detail::read_rows_lenient(
        db, "SELECT content_preview FROM notes_user_state WHERE prep_id = ?1 AND state = ?2", {prep_id, state},
        [](const Statement& row) { return row.get<std::string>(0); });
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const MeetingNote& n) {
    j = nlohmann::ordered_json::object();
    j["id"] = n.id;
    j["session_id"] = n.session_id;
    j["text"] = n.text;
    j["timestamp_seconds"] = detail::json_or_null<nlohmann::ordered_json>(n.timestamp_seconds);
    j["linked_segment_seq"] = detail::json_or_null<nlohmann::ordered_json>(n.linked_segment_seq);
    j["tags"] = n.tags;
    j["created_at"] = n.created_at;
    j["status"] = detail::json_or_null<nlohmann::ordered_json>(n.status);
    j["topic_id"] = detail::json_or_null<nlohmann::ordered_json>(n.topic_id);
}

Result<MeetingNote> map_note(const Statement& row) {
    auto c = detail::read_columns<std::string, std::string, std::string, std::optional<double>,
                                  std::optional<std::int32_t>, std::string, std::string, std::optional<std::string>,
                                  std::optional<std::string>>(row);
    if (!c) return std::unexpected(c.error());
    auto& [id, session, text, ts, seq, tags, created, status, topic] = *c;
    return MeetingNote{std::move(id),   std::move(session), std::move(text),   ts,
                       seq,             std::move(tags),    std::move(created), std::move(status),
                       std::move(topic)};
}

Status add_note(Database& db, std::string_view id, std::string_view session_id, std::string_view text,
                std::optional<double> timestamp_seconds, std::optional<std::int32_t> linked_segment_seq,
                std::string_view tags) {
    // The insert selects its values only when the session is in scope.
    auto r = detail::execute_in_scope(
        db,
        "INSERT INTO meeting_notes (id, session_id, text, timestamp_seconds, linked_segment_seq, tags) "
        "SELECT ?1, ?2, ?3, ?4, ?5, ?6 "
        "WHERE EXISTS (SELECT 1 FROM sessions s WHERE s.id = ?2 AND s.local_scope = ?7)",
        id, session_id, text, timestamp_seconds, linked_segment_seq, tags);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return std::unexpected(detail::session_not_found(session_id));
    return {};
}

Result<std::vector<MeetingNote>> get_notes(Database& db, std::string_view session_id) {
    auto started = std::chrono::steady_clock::now();
    auto notes = detail::with_active_scope(db, [&](const std::string& scope) {
        return db.query(
            "SELECT id, session_id, text, timestamp_seconds, linked_segment_seq, tags, created_at, status, topic_id "
            "FROM meeting_notes WHERE session_id = ?1 AND (status IS NULL OR status != 'dismissed') "
            "AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = ?1 AND s.local_scope = ?2) "
            "ORDER BY timestamp_seconds ASC, created_at ASC",
            {session_id, scope}, map_note);
    });
    if (!notes) return notes;
    if (auto n = GET_NOTES_COUNT.bump(); telemetry_due(n)) {
        std::size_t bytes = 0;
        for (const auto& note : *notes) bytes += note.text.size();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        log_read_telemetry("get_notes", session_id, "full", notes->size(), bytes, ms.count());
    }
    return notes;
}

std::vector<MeetingNote> get_prior_notes(Database& db, std::string_view session_id, std::size_t max_sessions) {
    std::vector<MeetingNote> out;
    std::string current(session_id);
    for (std::size_t step = 0; step < max_sessions; ++step) {
        auto previous = get_continued_from(db, current);
        if (!previous || previous->empty()) break;
        if (auto notes = get_notes(db, *previous)) out.insert(out.end(), notes->begin(), notes->end());
        current = std::move(*previous);
    }
    return out;
}

Status update_note(Database& db, std::string_view id, std::string_view text) {
    return notes_update_in_scope(db, "UPDATE meeting_notes SET text = ?2", id, text);
}

Status set_note_status(Database& db, std::string_view id, std::string_view status) {
    return notes_update_in_scope(db, "UPDATE meeting_notes SET status = ?2", id, status);
}

Status tag_note_with_topic(Database& db, std::string_view id, std::string_view topic_id) {
    return notes_update_in_scope(db, "UPDATE meeting_notes SET topic_id = ?2", id, topic_id);
}

Status delete_note(Database& db, std::string_view id) {
    // The delete has no value: ?2 is bound NULL.
    return notes_update_in_scope(db, "DELETE FROM meeting_notes", id, std::nullopt);
}

Result<std::uint64_t> delete_notes_by_tag(Database& db, std::string_view session_id, std::string_view tag,
                                          std::string_view keep_id) {
    // Whole elements only: a regenerated "key" set must not take "key-point" notes with it.
    // Tags text that is not JSON reads as an empty array rather than failing the delete.
    return detail::execute_in_scope(
        db,
        "DELETE FROM meeting_notes WHERE session_id = ?1 AND id IS NOT ?3 "
        "AND EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(meeting_notes.tags) THEN meeting_notes.tags "
        "ELSE '[]' END) AS t WHERE t.type = 'text' AND t.value = ?2) "
        "AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = ?1 AND s.local_scope = ?4)",
        session_id, tag, keep_id);
}

Result<std::vector<std::string>> get_pinned_notes(Database& db, std::string_view prep_id) {
    return notes_previews(db, prep_id, "pinned");
}

Result<std::vector<std::string>> get_dismissed_notes(Database& db, std::string_view prep_id) {
    return notes_previews(db, prep_id, "dismissed");
}

}  // namespace qv::db
