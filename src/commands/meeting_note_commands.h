// The user's meeting notes (a short text tied to a moment of the meeting, tagged, dismissable)
// and highlights (a marked stretch of the transcript), for the meeting and review pages. A
// continued meeting also shows the notes of the meetings it follows, nearest first, at most 20
// meetings back. Notes and highlights belong to sessions of the active account: another
// account's session reads as empty and takes no new ones ("Session not found: <id>").
//
// A new highlight is also offered to the realtime workspace client, which sends only while
// connected; its answer is not the page's concern.
#pragma once

#include <vector>

#include "commands/command_body.h"

namespace qv::session {
struct AppState;
}

namespace qv::commands {

// The chain get_prior_meeting_notes walks at most.
inline constexpr int kPriorMeetingLimit = 20;

// get_meeting_notes, add_meeting_note, update_meeting_note, delete_meeting_note,
// dismiss_meeting_note, get_prior_meeting_notes, add_highlight and get_session_highlights;
// `state` must outlive every call.
std::vector<NamedBody> meeting_note_command_bodies(session::AppState& state);

}  // namespace qv::commands
