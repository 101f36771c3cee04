// The speaker-naming commands: rename_speaker, assign_segment_speaker, reassign_speaker_bulk,
// set_current_speaker and resolve_speaker_names. They put names on speaker indices, move rows
// between speakers, tell the live session who is talking and ask the local model for names.
// None needs a recording session; none emits an event.
//
// Rows the user moved (assign_segment_speaker, reassign_speaker_bulk) are pinned for their
// session, so the loop's periodic relabel leaves them alone. Label writes go through the
// arbiter as user_rename, the writer no other outranks. resolve_speaker_names opens a second
// database connection for the people memory and never runs beside the loop's own name pass.
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

Result<Json> rename_speaker(session::AppState& state, const Args& args);
Result<Json> assign_segment_speaker(session::AppState& state, const Args& args);
Result<Json> reassign_speaker_bulk(session::AppState& state, const Args& args);   // the rows moved
Result<Json> set_current_speaker(session::AppState& state, const Args& args);
// {resolved, segments_considered, status}
Result<Json> resolve_speaker_names(session::AppState& state, const Args& args);

}  // namespace qv::commands
