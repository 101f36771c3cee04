// How the page lists, searches, renames and deletes recorded sessions, looks at and restores
// archived ones, groups sessions into meeting streams and reads a session's topics. Thin
// handlers over the store, all confined to the active account's sessions. Archiving happens
// elsewhere (the assistant's archive tool, the idle audit); here archived sessions are only
// listed, counted, found by search and restored.
//
// The session being recorded cannot be deleted: its workers would go on writing rows of a
// session that no longer exists.
#pragma once

#include <vector>

#include "commands/command_body.h"

namespace qv::session {
struct AppState;
}

namespace qv::commands {

// get_sessions, search_sessions, get_session_info, update_session_title, delete_session,
// get_archived_sessions, get_archived_count, unarchive_session, list_meeting_streams,
// create_meeting_stream, add_session_to_stream, get_stream_sessions and get_session_topics;
// `state` must outlive every call.
std::vector<NamedBody> session_command_bodies(session::AppState& state);

}  // namespace qv::commands
