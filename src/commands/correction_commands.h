// The background correction the page runs every 60 s while a meeting records: the newest
// stretch of the transcript is checked by the local model (meeting/background_correction.h);
// the answer is the number of corrections applied.
#pragma once

#include "commands/command_body.h"
#include "meeting/background_correction.h"

namespace qv::commands {

// The correction over the application state's model and cursors; `state` outlives the record.
meeting::CorrectionApp background_correction_app(session::AppState& state);

Result<Json> run_background_correction(const meeting::CorrectionApp& app, const Args& args);

}  // namespace qv::commands
