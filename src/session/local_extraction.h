// The start of the local action-item extraction when a recording stops: the thread
// "action-items-local" runs it beside the final re-pass and the meeting sync, and its handle
// joins the session's workers in the application state, so the program's end waits for it.
// The stop path calls this only while a model server is loaded.
#pragma once

#include <string>

namespace qv::session {

struct AppState;

// Returns at once. When the thread cannot be started nothing happens.
void spawn_local_extraction(AppState& state, std::string session_id);

}  // namespace qv::session
