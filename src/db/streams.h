// Meeting streams: named groups of related meetings (rows of `meeting_streams`); a session
// belongs to at most one through its `stream_id`, and so does a meeting prep.
//
//   auto id = db::find_stream_by_name(db, "Weekly sync");
//   if (!id) id = db::create_stream(db, "Weekly sync", std::nullopt, "recurring").value();
//   db::add_session_to_stream(db, session_id, *id);
//
// Free functions over a Database&, as in sessions.h, with the same scope rule: only streams and
// sessions of the active scope are read or changed. Names need not be unique.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/records.h"

namespace qv::db {

class Database;

// Returns the new stream's id (a random UUID v4).
Result<std::string> create_stream(Database& db, std::string_view name, std::optional<std::string_view> description,
                                  std::optional<std::string_view> stream_type);
// Detaches the stream's sessions and preps, then deletes it; each step commits on its own, so
// repeating a failed delete completes it. An id of no stream in scope is no error.
Status delete_stream(Database& db, std::string_view id);
// Newest first; one JSON object per stream (keys alphabetical): id, name, description,
// stream_type, tags, created_at and session_count, the number of its visible sessions.
// Undecodable rows are skipped and a stepping failure ends the list.
Result<std::vector<nlohmann::json>> list_streams(Database& db);
// A stream whose name equals `name` with ASCII letters case folded (no trimming); when several
// match, any one of them. None on no match or any failure.
std::optional<std::string> find_stream_by_name(Database& db, std::string_view name);
// Whether a stream with this id exists in the active scope.
Result<bool> stream_exists(Database& db, std::string_view id);
// Moves the session into the stream when both are in scope; otherwise changes nothing and fails
// (NotFound) with "Stream not found: <id>" or "Session not found: <id>".
Status add_session_to_stream(Database& db, std::string_view session_id, std::string_view stream_id);
// The stream's visible sessions, oldest first; undecodable rows skipped.
Result<std::vector<SessionInfo>> get_stream_sessions(Database& db, std::string_view stream_id);

}  // namespace qv::db
