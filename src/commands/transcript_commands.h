// The transcript as the page reads it, and the correction suggestions the post-meeting pass
// leaves behind. The page polls for rows it has not seen (by row id, or by sequence number),
// reloads the whole transcript now and then, and settles suggestions one at a time: accepting
// applies it to the one row it names, speaker changes through the label arbiter as the user's
// own write, and tells the page with "transcript:corrected".
//
// Everything here is confined to sessions of the active account: another account's session
// reads as empty and its suggestions can be neither accepted nor dismissed.
#pragma once

#include <vector>

#include "commands/command_body.h"

namespace qv::session {
struct AppState;
}

namespace qv::commands {

// get_transcript_segments, get_session_transcript, get_transcript_suggestions,
// accept_suggestion and dismiss_suggestion; `state` must outlive every call.
std::vector<NamedBody> transcript_command_bodies(session::AppState& state);

}  // namespace qv::commands
