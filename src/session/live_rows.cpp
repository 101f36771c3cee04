#include "session/live_rows.h"

#include <string>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "session/app_state.h"
#include "session/audio_loop.h"
#include "session/identity_aggregator.h"
#include "session/live_row_forming.h"

namespace qv::session {

void log_missing_live_row_steps(const LiveRowHooks& hooks) {
    std::vector<std::string> missing;
    if (!hooks.token_identity) missing.emplace_back("token identity");
    if (!hooks.token_features) missing.emplace_back("token feature rows and boundary detectors");
    if (!hooks.identity_projection) missing.emplace_back("identity projection");
    if (missing.empty()) return;
    qv::log("[audio-loop] not in this build: {} — system rows stay pending until a speaker is known",
            join(missing, ", "));
}

void drain_diarization_stage(LoopContext& ctx) {
    drain_speaker_events(ctx.state, ctx.rows.history);
    drain_event_tap(ctx.state, ctx.rows.history);
    const auto points =
        drain_diarization_buffers(ctx.state, ctx.inputs.frames, ctx.inputs.centroids, ctx.inputs.change_points);
    record_change_signals(ctx.state, points);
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
