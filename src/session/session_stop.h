// Session stop: the one operation that turns the program from recording back to idle. It clears
// the recording flags, lets the capture threads go, ends the session's row and its per-session
// speaker state, and hands the finished session over to the work that runs after a meeting.
// It never waits: the audio loop notices the cleared flag and drains, flushes and stores its
// last rows on its own (loop_stop.h) while the later steps here run.
//
//   recording|paused --stop_session--> idle
//   1-5   flags off, model server back to idle priority, capture and watchdog senders dropped
//   6     coordinator mode only: one decode of the whole session replaces its system rows
//   7     with the session id held: the provisional rows flushed, the row ended, its prep done
//   8-12  workspace client told, diarization channels dropped, attribution trace, arbiter and
//         registry ended, pinned rows and the card pipeline reset, the identity aggregator ended
//   13-15 topic coverage reconciled; final re-pass, meeting sync and action items started;
//         the session id slot emptied
// A stop that fails to end the row keeps the session id, and the next stop finishes from step 7.
//
// Thread rule: any thread; it never waits behind a model generation, only for a start that runs.
// A second stop while one runs, or once nothing records, does nothing.
#pragma once

#include "core/error.h"

namespace qv::session {

struct AppState;

// Fails with "Failed to end session: <cause>" when the session row cannot be ended. Waits for a
// start that runs to end, then stops what it started.
Status stop_session(AppState& state);

// The same for a start that holds AppState::session_turn already and ends the meeting before it.
Status stop_session_in_turn(AppState& state);

}  // namespace qv::session
