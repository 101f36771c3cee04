// Notes and insights from a meeting's transcript (meeting/meeting_insights.h), asked of the
// local model as background work (no lane of their own; both skip while the background gate
// holds):
//   - generate_live_notes: the notes new in a piece of recent text, as a list; it never starts
//     the model server;
//   - generate_insights: after a meeting, the session's title, insight rows and commitments;
//   - get_local_insights: the session's insight rows, oldest first.
#pragma once

#include "commands/command_body.h"
#include "commands/model_access.h"

namespace qv::commands {

Result<Json> generate_live_notes(const ModelServices& model, const Args& args);   // [{text, type}, ...]
Result<Json> generate_insights(const ModelServices& model, const Args& args);     // null
Result<Json> get_local_insights(db::Database& db, const Args& args);

}  // namespace qv::commands
