// The loop's own steps that turn decoded audio into stored rows: the diarization intake (step 3
// of a turn) and, after the decode step, row forming of the system block followed by the
// commit step. The loop keeps their state for its whole life.
//
// Thread rule: the audio loop's thread.
#pragma once

#include "session/diarization_intake.h"
#include "session/live_commit_step.h"

namespace qv::session {

struct LiveRowHooks;

struct LiveRowState {
    DiarizeHistory history;
    CommitStepState commit;
};

// One line at loop set-up naming the live-row parts this build leaves out, if any.
void log_missing_live_row_steps(const LiveRowHooks& hooks);

}  // namespace qv::session
