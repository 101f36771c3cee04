/*
 * Sets the stop step that starts the meeting sync; it passes pointers into the session's state, so
 * the state must outlive that work.
 */
#include "main/app_session_hooks.h"

#include "integrations/meeting_sync.h"
#include "session/app_state.h"

namespace qv::main {

session::SessionHooks app_session_hooks() {
    session::SessionHooks hooks;
    hooks.stop.meeting_sync = [](session::AppState& state, const std::string& id) {
        integrations::meeting_sync::start_sync_on_stop(
            {.db = &state.db, .events = &state.events(), .runtime = &state.runtime()}, id);
    };
    return hooks;
}

}  // namespace qv::main
