// The loop's own steps that turn decoded audio into stored rows: the diarization intake (step 3
// of a turn), the speaker identity's take of what the "diarization" thread reported, the
// identity aggregator's intake (step 4), and, after
// the decode step, row forming of the system block followed by the commit step. The loop keeps
// their state for its whole life.
//
// Thread rule: the audio loop's thread.
#pragma once

#include "diarization/live/diarize_history.h"
#include "session/live_commit_step.h"

namespace qv::session {

struct LoopContext;

struct LiveRowState {
    diarization::DiarizeHistory history;
    CommitStepState commit;
};

// Step 3 of a turn: the speaker events, the identity aggregator's event tap, the diarizer's
// frames, centroids and change points.
void drain_diarization_stage(LoopContext& ctx);
// Step 4 of a turn: the identity aggregator's archive audio, utterances and tick.
void aggregator_intake_stage(LoopContext& ctx);
// Row forming and the commit step over what the turn decoded.
void live_rows_stage(LoopContext& ctx);

}  // namespace qv::session
