// How the page lists, searches, renames and deletes recorded sessions, looks at and restores
// archived ones, groups sessions into meeting streams and reads a session's topics. Thin
// handlers over the store, all confined to the active account's sessions. Archiving happens
// elsewhere (the assistant's archive tool, the idle audit); here archived sessions are only
// listed, counted, found by search and restored.
//
// The session being recorded cannot be deleted: its workers would go on writing rows of a
// session that no longer exists.
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

Result<Json> get_sessions(db::Database& db, const Args& args);
// A blank query lists the sessions as get_sessions does.
Result<Json> search_sessions(db::Database& db, const Args& args);
Result<Json> get_session_info(db::Database& db, const Args& args);
Result<Json> update_session_title(db::Database& db, const Args& args);
Result<Json> delete_session(session::AppState& state, const Args& args);
Result<Json> get_archived_sessions(db::Database& db, const Args& args);
Result<Json> get_archived_count(db::Database& db, const Args& args);
Result<Json> unarchive_session(db::Database& db, const Args& args);   // the session's title
Result<Json> list_meeting_streams(db::Database& db, const Args& args);
Result<Json> create_meeting_stream(db::Database& db, const Args& args);   // the new stream's id
Result<Json> add_session_to_stream(db::Database& db, const Args& args);
Result<Json> get_stream_sessions(db::Database& db, const Args& args);
Result<Json> get_session_topics(db::Database& db, const Args& args);

}  // namespace qv::commands
