#include "agent/meeting_tools.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_args.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/commitments.h"
#include "db/database.h"
#include "db/highlights.h"
#include "db/notes.h"
#include "db/segment_edits.h"
#include "db/sessions.h"
#include "diarization/oracle.h"

namespace qv::agent::tools {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultMeetingCount = 10;
constexpr std::string_view kMeetingNotesTag = "meeting-notes";

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The meeting's insights as "[type] content" lines.
Result<std::string> insight_lines(db::Database& db, std::string_view session_id) {
    auto insights = db::get_insights(db, session_id);
    if (!insights) return std::unexpected(insights.error());
    std::vector<std::string> lines;
    lines.reserve(insights->size());
    for (const auto& i : *insights) lines.push_back(fmt::format("[{}] {}", i.type, i.content));
    return join(lines, "\n");
}

// Fails with "Meeting not found: <id>" unless the meeting is in the active scope.
Status require_meeting(db::Database& db, std::string_view session_id) {
    auto info = db::get_session_info(db, session_id);
    if (!info) return std::unexpected(info.error());
    if (!*info) return fail(fmt::format("Meeting not found: {}", session_id), ErrorKind::NotFound);
    return {};
}

// The meeting's id when the note exists and its meeting is in the active scope.
Result<std::optional<std::string>> note_session(db::Database& db, std::string_view note_id) {
    auto sid = db.query_one("SELECT session_id FROM meeting_notes WHERE id = ?1", {note_id},
                            [](const db::Statement& r) { return r.get<std::string>(0); });
    if (!sid || !*sid) return sid;
    auto info = db::get_session_info(db, **sid);
    if (!info) return std::unexpected(info.error());
    if (!*info) return std::optional<std::string>();
    return sid;
}

}  // namespace

ToolResult list_meetings(const ToolCall& call) {
    std::uint64_t count = arg_count(call.args, "count").value_or(kDefaultMeetingCount);
    auto sessions = db::list_sessions(call.db);
    if (!sessions) return std::unexpected(sessions.error());
    json out = json::array();
    for (const auto& s : *sessions) {
        if (out.size() >= count) break;
        out.push_back({{"id", s.id},
                       {"title", text_or_null(s.title)},
                       {"started_at", s.started_at},
                       {"ended_at", text_or_null(s.ended_at)},
                       {"total_segments", s.total_segments}});
    }
    return pretty_json(out);
}

ToolResult get_meeting_summary(const ToolCall& call) {
    auto insights = db::get_insights(call.db, arg_text(call.args, "session_id"));
    if (!insights) return std::unexpected(insights.error());
    json out = json::array();
    for (const auto& i : *insights)
        out.push_back({{"id", i.id}, {"type", i.type}, {"content", i.content}, {"created_at", i.created_at}});
    return pretty_json(out);
}

ToolResult compare_meetings(const ToolCall& call) {
    auto first = insight_lines(call.db, arg_text(call.args, "session_id_1"));
    if (!first) return first;
    auto second = insight_lines(call.db, arg_text(call.args, "session_id_2"));
    if (!second) return second;
    return fmt::format("Meeting 1:\n{}\n\nMeeting 2:\n{}", *first, *second);
}

ToolResult get_commitments(const ToolCall& call) {
    auto status = arg_opt_text(call.args, "status");
    if (status == "all") status.reset();
    auto rows = db::get_commitments(call.db, status);
    if (!rows) return std::unexpected(rows.error());
    return pretty_json(json(*rows));
}

ToolResult create_commitment(const ToolCall& call) {
    db::NewCommitment c{.id = new_uuid_v4(),
                        .type = "action_item",
                        .owner = arg_opt_text(call.args, "owner").value_or("Unassigned"),
                        .description = arg_text(call.args, "description"),
                        .deadline = arg_opt_text(call.args, "deadline")};
    if (c.deadline && c.deadline->empty()) c.deadline.reset();
    if (auto st = db::add_commitment_with_assignment(call.db, c); !st) return std::unexpected(st.error());
    return fmt::format("Created commitment: {} → {} (id: {})", c.owner, c.description, c.id);
}

ToolResult resolve_commitment(const ToolCall& call) {
    std::string id = arg_text(call.args, "commitment_id");
    auto row = db::get_commitment_by_id(call.db, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail(fmt::format("Commitment not found: {}", id), ErrorKind::NotFound);
    if (auto st = db::resolve_commitment(call.db, id, std::nullopt); !st) return std::unexpected(st.error());
    return fmt::format("Resolved commitment: {}", id);
}

ToolResult add_note(const ToolCall& call) {
    std::string session_id = arg_text(call.args, "session_id");
    std::string text = arg_text(call.args, "text");
    if (auto st = db::add_note(call.db, new_uuid_v4(), session_id, text, std::nullopt, std::nullopt, "[]"); !st)
        return std::unexpected(st.error());
    return fmt::format("Added note to session {}: {}", session_id, text);
}

ToolResult update_note(const ToolCall& call) {
    std::string id = arg_text(call.args, "note_id");
    return call.db.transaction([&]() -> ToolResult {
        auto session = note_session(call.db, id);
        if (!session) return std::unexpected(session.error());
        if (!*session) return fail(fmt::format("Note not found: {}", id), ErrorKind::NotFound);
        if (auto st = db::update_note(call.db, id, arg_text(call.args, "text")); !st)
            return std::unexpected(st.error());
        return fmt::format("Updated note {}", id);
    });
}

ToolResult get_meeting_notes(const ToolCall& call) {
    auto notes = db::get_notes(call.db, arg_text(call.args, "session_id"));
    if (!notes) return std::unexpected(notes.error());
    std::vector<std::string> parts;
    parts.reserve(notes->size());
    for (const auto& n : *notes) parts.push_back(fmt::format("ID: {}\nTags: {}\nText: {}\n---", n.id, n.tags, n.text));
    return join(parts, "\n");
}

ToolResult update_meeting_notes(const ToolCall& call) {
    std::string session_id = arg_text(call.args, "session_id");
    std::string text = arg_text(call.args, "text");
    // One transaction: two calls at once must not both create the document.
    return call.db.transaction(
        [&]() -> ToolResult {
            auto notes = db::get_notes(call.db, session_id);
            if (!notes) return std::unexpected(notes.error());
            for (const auto& n : *notes) {
                if (n.tags.find(kMeetingNotesTag) == std::string::npos) continue;
                if (auto st = db::update_note(call.db, n.id, text); !st) return std::unexpected(st.error());
                return fmt::format("Updated meeting notes for session {}", session_id);
            }
            std::string tags = json::array({"ai", kMeetingNotesTag}).dump();
            if (auto st = db::add_note(call.db, new_uuid_v4(), session_id, text, std::nullopt, std::nullopt, tags); !st)
                return std::unexpected(st.error());
            return fmt::format("Created meeting notes for session {}", session_id);
        },
        db::TxMode::Immediate);
}

ToolResult rename_speaker(const ToolCall& call) {
    std::string session_id = arg_text(call.args, "session_id");
    std::string name = arg_text(call.args, "new_name");
    auto index = arg_int32(call.args, "speaker_index");
    if (!index) return fail("speaker_index must be an integer");
    auto changed = diarization::oracle::route_update_all_segments_speaker(call.db, session_id, *index, name,
                                                                         diarization::WriteSource::llm_correction);
    if (!changed) return std::unexpected(changed.error());
    return fmt::format("Renamed speaker {} to '{}' in session {}", *index, name, session_id);
}

ToolResult edit_transcript_segment(const ToolCall& call) {
    std::string session_id = arg_text(call.args, "session_id");
    auto sequence = arg_int32(call.args, "sequence_number");
    if (!sequence) return fail("sequence_number must be an integer");
    return call.db.transaction(
        [&]() -> ToolResult {
            if (auto st = require_meeting(call.db, session_id); !st) return std::unexpected(st.error());
            // Two rows are enough to know the number does not name one row.
            auto ids = call.db.query("SELECT id FROM segments WHERE session_id = ?1 AND sequence_number = ?2 LIMIT 2",
                                     {session_id, *sequence},
                                     [](const db::Statement& r) { return r.get<std::int64_t>(0); });
            if (!ids) return std::unexpected(ids.error());
            if (ids->empty()) return fail(fmt::format("Segment not found: {}", *sequence), ErrorKind::NotFound);
            if (ids->size() > 1) return failf("Segment {} is ambiguous in session {}", *sequence, session_id);
            auto changed =
                db::update_segment_text_by_id(call.db, session_id, ids->front(), arg_text(call.args, "new_text"));
            if (!changed) return std::unexpected(changed.error());
            return fmt::format("Updated segment {} text in session {}", *sequence, session_id);
        },
        db::TxMode::Immediate);
}

ToolResult archive_meeting(const ToolCall& call) {
    std::string id = arg_text(call.args, "session_id");
    if (id.empty()) return fail("session_id is required");
    std::string reason = arg_opt_text(call.args, "reason").value_or("user requested");
    return call.db.transaction(
        [&]() -> ToolResult {
            if (auto st = require_meeting(call.db, id); !st) return std::unexpected(st.error());
            auto title = db::archive_session(call.db, id, reason);
            if (!title) return std::unexpected(title.error());
            return fmt::format("Archived '{}' (reason: {})", *title, reason);
        },
        db::TxMode::Immediate);
}

ToolResult list_archived_meetings(const ToolCall& call) {
    auto rows = db::list_archived_sessions(call.db);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::string("No archived meetings.");
    std::vector<std::string> lines;
    lines.reserve(rows->size());
    for (const auto& r : *rows) {
        lines.push_back(fmt::format("- {} | {} | {} segments | reason: {} (id: {})", r.title.value_or("Untitled"),
                                    r.started_at, r.total_segments, r.archive_reason.value_or("none"), r.id));
    }
    return fmt::format("{} archived meetings:\n{}", rows->size(), join(lines, "\n"));
}

ToolResult unarchive_meeting(const ToolCall& call) {
    std::string id = arg_text(call.args, "session_id");
    if (id.empty()) return fail("session_id is required");
    return call.db.transaction(
        [&]() -> ToolResult {
            if (auto st = require_meeting(call.db, id); !st) return std::unexpected(st.error());
            auto title = db::unarchive_session(call.db, id);
            if (!title) return std::unexpected(title.error());
            return fmt::format("Restored '{}' to active meetings", *title);
        },
        db::TxMode::Immediate);
}

}  // namespace qv::agent::tools
