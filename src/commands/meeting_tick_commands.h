// The page's meeting tick, `meeting_tick(sessionId, lastProcessedSeq)`: the body hands the
// recording state of the application to the tick (meeting/meeting_tick.h) and returns its
// answer object. The command never fails: an early stop is an answer too.
#pragma once

#include "commands/command_body.h"
#include "meeting/meeting_tick.h"

namespace qv::commands {

// The tick over the application state's recording; `state` outlives the record.
meeting::TickServices meeting_tick_services(session::AppState& state);

Result<Json> meeting_tick(const meeting::TickServices& services, const Args& args);

}  // namespace qv::commands
