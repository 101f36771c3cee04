// Session stop: the one operation that turns the program from recording back to idle. It ends
// the recording flags, lets the audio loop drain and commit what it holds, ends the session's
// row and hands the finished session over to the work that runs after a meeting.
//
// Thread rule: any thread; it never waits behind a model generation.
#pragma once

#include "core/error.h"

namespace qv::session {

struct AppState;

// A second call finds nothing recording and does nothing.
Status stop_session(AppState& state);

}  // namespace qv::session
