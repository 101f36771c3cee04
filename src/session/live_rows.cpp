#include "session/live_rows.h"

#include "session/app_state.h"
#include "session/audio_loop.h"
#include "session/identity_aggregator.h"
#include "session/live_row_forming.h"

namespace qv::session {

void drain_diarization_stage(LoopContext& ctx) {
    AppState& state = ctx.state;
    auto& identity = state.speaker_identity;
    state.speaker_event_rx.with([&](Receiver<diarization::SpeakerEvent>& rx) {
        identity.take_speaker_events(rx, state.speaker_registry, ctx.rows.history,
                                     !state.switches.wave11_drives_effective());
    });
    drain_event_tap(state, ctx.rows.history);
    const auto points = identity.take_diarization_results(ctx.inputs.frames, ctx.inputs.centroids,
                                                          ctx.inputs.change_points, state.switches.wave11);
    record_change_signals(state, points);
}

void live_rows_stage(LoopContext& ctx) {
    if (!ctx.decoded) return;
    DecodeOutput& decoded = *ctx.decoded;
    EventSink* app = &ctx.state.events();
    if (decoded.system_block)
        form_live_system_rows(ctx.state, app, ctx.inputs.session_id, *decoded.system_block, decoded.batches);
    const CommitTurn turn{.session_id = ctx.inputs.session_id,
                          .history = ctx.rows.history,
                          .system_audio_active = ctx.intake.system_audio_active,
                          .system_sliding = !ctx.lanes.system_turn,
                          .system_lane_lag_s = ctx.lanes.system_turn ? std::optional(ctx.lanes.system_turn->lag_s())
                                                                     : std::nullopt};
    run_live_commit_step(ctx.state, app, decoded.batches, ctx.rows.commit, turn);
}

}  // namespace qv::session
