// Sessions: one row of `sessions` per recorded meeting.
//
//   db::create_session(db, id, "Weekly sync");      // open: ended_at NULL
//   ...transcript rows (segments.h)...
//   db::end_session(db, id);                         // ended: stamps ended_at and the row count
//   auto page = db::list_sessions(db);               // the 50 newest visible of the active scope
//
// The operations on the store are free functions over a Database&, one header per family of
// tables (sessions, streams, segments, ...), rather than members of Database: the handle stays
// the connection, its lock and the statement API, database.h does not grow with every table,
// and a caller includes only the family it uses. Each operation holds the handle's lock for all
// its statements.
//
// Scope: every operation but end_session and close_orphaned_sessions acts only on sessions of
// the active scope. A failed
// scope read is the operation's error, never a quiet fall-back to "local_legacy" (which would
// show or write an account's sessions in the legacy scope); the reads documented as never
// failing give none instead.
//
// Lifecycle of a row:
//   open     --end_session / close_orphaned_sessions-->            ended
//   visible  <--archive_session / unarchive_session-->              archived
//   any      --delete_session-->                                    gone, with its rows in the
//                                                                   eighteen per-session tables
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/records.h"

namespace qv::db {

class Database;
class Statement;

// Columns read into SessionInfo, in map_session_row's order.
inline constexpr std::string_view kSessionInfoColumns = "id, title, started_at, ended_at, total_segments, stream_id";
// One row of kSessionInfoColumns; NULL id, started_at or total_segments, a non-text value in a
// text column or a count outside 32 bits is the row's decoding error.
Result<SessionInfo> map_session_row(const Statement& row);

struct SessionSearchRow {
    std::string id;
    std::string title;   // empty when the session has none
    std::string started_at;
    std::optional<std::string> ended_at;
    std::int64_t total_segments = 0;
};

struct ArchivedSessionRow {
    std::string id;
    std::optional<std::string> title;
    std::string started_at;
    std::optional<std::string> archive_reason;
    std::int32_t total_segments = 0;
};

struct UnscannedSessionRow {
    std::string id;
    std::string title;   // "Untitled" when the session has none
    std::int32_t total_segments = 0;
};

// Fails with the engine's primary-key error when the id exists.
Status create_session(Database& db, std::string_view id, std::optional<std::string_view> title);
// Stamps ended_at (now) and total_segments (every transcript row of the session); by id alone,
// whatever the scope. A missing id is no error; ending again overwrites both.
Status end_session(Database& db, std::string_view id);
// total_segments again, after a pass that added or removed rows of an ended session.
Status update_session_segment_count(Database& db, std::string_view id);
// The seconds of the session's recording that could not be saved (none: NULL); by id alone.
Status set_session_audio_unsaved(Database& db, std::string_view id, double seconds);
Result<std::optional<double>> session_audio_unsaved(Database& db, std::string_view id);

// The 50 most recently started sessions whose `archived` is 0 or NULL. One undecodable row
// fails the list.
Result<std::vector<SessionInfo>> list_sessions(Database& db);
// Sessions whose title or any transcript row contains `query` (ASCII case folded; "%" and "_"
// match themselves), archived ones included; newest first, at most 50, each once. Undecodable
// rows are skipped and a stepping failure ends the list.
Result<std::vector<SessionSearchRow>> search_sessions(Database& db, std::string_view query);
Result<std::optional<SessionInfo>> get_session_info(Database& db, std::string_view id);
// Succeeds when the session is in the active scope; otherwise "Session not found: <id>" (NotFound).
Status require_session(Database& db, std::string_view id);
// A missing id is no error.
Status update_session_title(Database& db, std::string_view id, std::string_view title);
// The same, only while the title is still `expected` (none: NULL): a title written meanwhile
// stays. Answers whether the title was replaced.
Result<bool> update_session_title_if(Database& db, std::string_view id, std::string_view title,
                                     const std::optional<std::string>& expected);

// Both return the session's title for confirmation messages: "Untitled" when it has none,
// "Unknown" when it cannot be read (an id of no session in scope, which then changes nothing).
Result<std::string> archive_session(Database& db, std::string_view id, std::string_view reason);
Result<std::string> unarchive_session(Database& db, std::string_view id);
// Sessions with `archived` = 1 (NULL is visible, not archived).
Result<std::int64_t> archived_session_count(Database& db);
// Newest first, at most 50; undecodable rows skipped.
Result<std::vector<ArchivedSessionRow>> list_archived_sessions(Database& db);

// Deletes the session with its rows in the eighteen per-session tables and detaches its meeting
// preps, all in one transaction. "Session not found: <id>" when no session of the active scope
// has the id; nothing is touched then.
Status delete_session(Database& db, std::string_view id);

// A new open session `new_id` continuing `from_id`: title "<old title> (continued)" or
// "Untitled Meeting (continued)", the old session's stream. Fails, inserting nothing, when
// `from_id` is no session of the active scope.
Status create_continued_session(Database& db, std::string_view from_id, std::string_view new_id);
// The session `id` continues; none when there is none or it cannot be read.
std::optional<std::string> get_continued_from(Database& db, std::string_view id);

// Ended sessions of 10 or more rows that no "scan_transcript" task (pending, in progress or
// done) names in its context; newest first, at most 5.
Result<std::vector<UnscannedSessionRow>> get_unscanned_sessions(Database& db);
// Meeting preps in status "prep", by scheduled start (creation time when unscheduled), one
// JSON object each (keys alphabetical).
Result<std::vector<nlohmann::json>> get_pending_preps(Database& db);

// The seconds of audio a session kept on disk, when it kept any.
using OrphanAudioSeconds = std::function<std::optional<double>(const std::string& session_id)>;

// Start-up: ends every session left open, of every scope, where its recording reached (its last
// row's end or its last audio on disk, whichever is later, after its start), with its row count
// and " (incomplete)" appended to the title. Returns how many; logs the count when there were
// any. Only for a program that holds the data folder's instance lock (core/instance_lock.h): then
// no other program records into this file, so an open row is one whose recording died (a kill,
// a crash, a start that failed after making its row) and need not be old to be closed.
Result<std::uint64_t> close_orphaned_sessions(Database& db, const OrphanAudioSeconds& audio_seconds = {});

}  // namespace qv::db
