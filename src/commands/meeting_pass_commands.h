// The page's commands over a finished meeting: reprocess_transcript (suggestions and notes
// from the whole transcript), update_meeting_document (the living document) and
// generate_notes_retroactive (one comprehensive notes document). Each is thin: it hands the
// application's database and model to its pass and answers the pass's value or error text
// unchanged; the passes keep their own gates.
#pragma once

#include <vector>

#include "commands/command_body.h"

namespace qv::session {
struct AppState;
}

namespace qv::commands {

// The three bodies; `state` must outlive every call.
std::vector<NamedBody> meeting_pass_command_bodies(session::AppState& state);

}  // namespace qv::commands
