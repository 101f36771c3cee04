// The page's controls of a recording: four ways to start one, stop, pause and resume, the
// microphone mute, two read-only probes of the recording state, and two commands that only make
// a session row (a continuation of an ended meeting, a new meeting inside a meeting stream).
// The real work of a start and a stop is the session library's; these choose the start's inputs,
// answer at once for a session that already records, and flip the recording flags.
//
// Pause and resume only set the flag the audio loop sleeps on; they check nothing, and the next
// start clears it.
#pragma once

#include <vector>

#include "commands/command_body.h"

namespace qv::session {
struct AppState;
}

namespace qv::commands {

// The title of a meeting made inside a stream without one.
inline constexpr std::string_view kStreamMeetingTitle = "New Meeting";

// start_session, start_existing_session, start_continued_session, start_session_in_stream,
// stop_session, pause_session, resume_session, continue_session, set_mic_muted,
// get_active_recording_state and get_current_session_id; `state` must outlive every call.
std::vector<NamedBody> recording_command_bodies(session::AppState& state);

}  // namespace qv::commands
