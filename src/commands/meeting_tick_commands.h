// The page's meeting tick, `meeting_tick(sessionId, lastProcessedSeq)`: the body hands the
// recording state of the application to the tick (meeting/meeting_tick.h) and returns its
// answer object. The command never fails: an early stop is an answer too.
#pragma once

#include <vector>

#include "commands/command_body.h"

namespace qv::session {
struct AppState;
}

namespace qv::commands {

// `state` must outlive every call.
std::vector<NamedBody> meeting_tick_command_bodies(session::AppState& state);

}  // namespace qv::commands
