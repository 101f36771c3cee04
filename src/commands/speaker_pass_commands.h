// The two speaker passes the page runs while a meeting records: the focused review of the
// speaker changes the live commit suspected (meeting/focused_diarization.h) and the correction
// and attribution of the newest rows (meeting/correct_and_attribute.h). The bodies hand the
// passes the application state's slots and the model, and shape the answer.
#pragma once

#include "commands/command_body.h"

namespace qv::session {
struct AppState;
}

namespace qv::commands {

// {"processed", "changes"/"reason"} or the run's counts.
Result<Json> focused_diarization(session::AppState& state, const Args& args);
// The number of corrections applied.
Result<Json> correct_and_attribute(session::AppState& state, const Args& args);

}  // namespace qv::commands
