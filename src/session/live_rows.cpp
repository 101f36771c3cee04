/*
 * Runs the audio loop's stages around the speaker identity and the stored rows, passing data on
 * through the loop context. The first two stages feed the identity from the diarization and
 * aggregator inputs. The last one forms rows from a decoded system block and then commits all
 * batches of the turn.
 */
#include "session/live_rows.h"

#include "diarization/live/identity_aggregator.h"
#include "session/app_state.h"
#include "session/audio_loop.h"
#include "session/live_row_forming.h"
#include "session/loop_trace.h"

namespace qv::session {

void drain_diarization_stage(LoopContext& ctx) {
    AppState& state = ctx.state;
    auto& identity = state.speaker_identity;
    state.speaker_event_rx.with([&](Receiver<diarization::SpeakerEvent>& rx) {
        identity.take_speaker_events(rx, state.speaker_registry, ctx.rows.history,
                                     !state.switches.identity.wave11_drives_effective());
    });
    diarization::drain_event_tap(identity, state.speaker_registry, state.current_session_id.get(), ctx.rows.history);
    // The returned points are handed on to record_change_signals below, so the two calls belong
    // together and in this order.
    const auto points = identity.take_diarization_results(ctx.inputs.frames, ctx.inputs.centroids,
                                                          ctx.inputs.change_points, state.switches.identity.wave11);
    diarization::record_change_signals(identity, points);
}

void aggregator_intake_stage(LoopContext& ctx) {
    AppState& state = ctx.state;
    auto& identity = state.speaker_identity;
    diarization::ingest_archive_audio(identity, ctx.inputs.archive_audio);
    diarization::ingest_utterances(identity, state.speaker_registry, state.current_session_id.get(),
                                   ctx.inputs.utterances, ctx.diarize_history);
    // The tick comes after the audio and the utterances, so it works with this turn's input.
    diarization::tick_identity_aggregator(identity, ctx.session_time_s);
}

void live_rows_stage(LoopContext& ctx) {
    if (!ctx.decoded) return;
    DecodeOutput& decoded = *ctx.decoded;
    EventSink* app = &ctx.state.events();
    // The new rows join the batches the decode step already filled, so one commit handles them
    // all. The inner scope ends the row timer before the commit timer starts.
    if (decoded.system_block) {
        StageTimer timer(ctx.trace ? &ctx.trace->rows : nullptr);
        form_live_system_rows(ctx.state, app, ctx.inputs.session_id, *decoded.system_block, decoded.batches);
    }
    // Without a system turn stream the system lane is the sliding one, and it has no lag to
    // report.
    const CommitTurn turn{.session_id = ctx.inputs.session_id,
                          .history = ctx.rows.history,
                          .system_audio_active = ctx.intake.system_audio_active,
                          .system_sliding = !ctx.lanes.system_turn,
                          .system_lane_lag_s = ctx.lanes.system_turn ? std::optional(ctx.lanes.system_turn->lag_s())
                                                                     : std::nullopt};
    StageTimer timer(ctx.trace ? &ctx.trace->commit : nullptr);
    run_live_commit_step(ctx.state, app, decoded.batches, ctx.rows.commit, turn);
}

}  // namespace qv::session
