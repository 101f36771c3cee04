// Meeting notes: the short items written about a session (key points, decisions, action items,
// the user's own notes), one row of `meeting_notes` each, with its tags (a JSON array kept as
// text), a status and, once known, its topic.
//
//   db::add_note(db, note_id, session, "Ship on Friday", 93.0, 17, R"(["ai","decision"])");
//   auto notes = db::get_notes(db, session);         // dismissed notes hidden
//   nlohmann::ordered_json page = *notes;            // MeetingNote's JSON, fields in order
//
// Status: "active" (new) --seal_topic_notes / reconciliation at stop--> "sealed";
// any --set_note_status("dismissed")--> hidden from get_notes until deleted.
//
// Scope: every operation acts only on notes whose session is in the active scope; a note or
// session of another scope looks missing (add_note: "Session not found: <id>"; the updates and
// deletes change nothing and succeed). A failed scope read is the operation's error.
//
// Also here: the pinned and dismissed sections of a meeting prep's generated notes
// (`notes_user_state`), which are keyed by prep alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/telemetry.h"

namespace qv::db {

class Database;
class Statement;

struct MeetingNote {
    std::string id;
    std::string session_id;
    std::string text;
    std::optional<double> timestamp_seconds;
    std::optional<std::int32_t> linked_segment_seq;
    std::string tags;                    // the stored JSON array text, sent as a string
    std::string created_at;
    std::optional<std::string> status;
    std::optional<std::string> topic_id;
    bool operator==(const MeetingNote&) const = default;
};
// Keys in field order, always all of them; none (and a timestamp that is not finite) as null.
void to_json(nlohmann::ordered_json& j, const MeetingNote& n);

// The nine columns in MeetingNote's order; id, session_id, text, tags and created_at must be
// text.
Result<MeetingNote> map_note(const Statement& row);

// Calls of get_notes since the process started; throttles its telemetry line.
extern TelemetryCounter GET_NOTES_COUNT;

// Inserts the note (status "active", no topic) only when the session is in the active scope;
// otherwise "Session not found: <session_id>". An existing id is the engine's constraint error.
Status add_note(Database& db, std::string_view id, std::string_view session_id, std::string_view text,
                std::optional<double> timestamp_seconds, std::optional<std::int32_t> linked_segment_seq,
                std::string_view tags);
// The session's notes but the dismissed ones, by timestamp (none first), then creation time.
// A row that does not decode fails the call. Writes a sampled "[db-telemetry]" line.
Result<std::vector<MeetingNote>> get_notes(Database& db, std::string_view session_id);
// The notes of the sessions `session_id` continues, nearest first, at most `max_sessions` back
// (the bound also ends a chain that loops). A failed link ends the walk; a session whose notes
// cannot be read adds none. Never fails.
std::vector<MeetingNote> get_prior_notes(Database& db, std::string_view session_id, std::size_t max_sessions);
Status update_note(Database& db, std::string_view id, std::string_view text);
// The status text is stored as given.
Status set_note_status(Database& db, std::string_view id, std::string_view status);
Status tag_note_with_topic(Database& db, std::string_view id, std::string_view topic_id);
Status delete_note(Database& db, std::string_view id);
// Deletes the session's notes that carry `tag` as one whole element of their tags array
// (exact, case-sensitive; tags text that is not JSON carries no tag), but the note `keep_id`.
// Returns how many.
Result<std::uint64_t> delete_notes_by_tag(Database& db, std::string_view session_id, std::string_view tag,
                                          std::string_view keep_id = {});

// Previews of the prep's notes sections the user pinned, or dismissed; no set order. Rows
// without a preview are left out and a stepping failure ends the list.
Result<std::vector<std::string>> get_pinned_notes(Database& db, std::string_view prep_id);
Result<std::vector<std::string>> get_dismissed_notes(Database& db, std::string_view prep_id);

}  // namespace qv::db
