// The page's controls of a recording: four ways to start one, stop, pause and resume, the
// microphone mute, two read-only probes of the recording state, and two commands that only make
// a session row (a continuation of an ended meeting, a new meeting inside a meeting stream).
// The real work of a start and a stop is the session library's; these choose the start's inputs,
// answer at once for a session that already records, and flip the recording flags.
//
// Pause and resume only set the flag the audio loop sleeps on; they check nothing, and the next
// start clears it.
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

// The title of a meeting made inside a stream without one.
inline constexpr std::string_view kStreamMeetingTitle = "New Meeting";

// The starts answer the session's id.
Result<Json> start_session(session::AppState& state, const Args& args);
Result<Json> start_existing_session(session::AppState& state, const Args& args);
Result<Json> start_continued_session(session::AppState& state, const Args& args);
Result<Json> start_session_in_stream(db::Database& db, const Args& args);
Result<Json> continue_session(db::Database& db, const Args& args);
Result<Json> stop_session(session::AppState& state, const Args& args);
Result<Json> pause_session(session::AppState& state, const Args& args);
Result<Json> resume_session(session::AppState& state, const Args& args);
Result<Json> set_mic_muted(session::AppState& state, const Args& args);
Result<Json> get_active_recording_state(session::AppState& state, const Args& args);
Result<Json> get_current_session_id(session::AppState& state, const Args& args);

}  // namespace qv::commands
