#include "session/audio_loop.h"

#include <algorithm>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "db/segments.h"
#include "session/app_state.h"
#include "diarization/live/identity_aggregator.h"
#include "session/live_gap_rescue.h"
#include "session/loop_trace.h"

namespace qv::session {
namespace {

using namespace std::chrono_literals;

// A paused loop only waits for the resume, so it may sleep longer. An idle one found no audio: capture
// sends about ten chunks a second, so 50 ms keeps the wait under half a chunk without spinning.
constexpr auto kLoopPausedSleep = 100ms;
constexpr auto kLoopIdleSleep = 50ms;

// A resumed session's lane commits nothing before what it already stored.
void loop_watermark(AppState& state, const std::string& session_id, transcription::TurnStream& turn, bool system) {
    auto end = db::max_committed_end_time(state.db, session_id, system ? "system" : "microphone");
    if (!end) {
        if (system) qv::log("[turn-stream] watermark reconstruction query failed (starting at 0): {}", end.error().describe());
        else qv::log("[mic-turn] mic watermark reconstruction failed (starting at 0): {}", end.error().describe());
        return;
    }
    if (!*end || !(**end > 0.0)) return;
    if (**end > turn.committed_until_s()) turn.set_committed_until_s(**end);
    if (system)
        qv::log("[turn-stream] reconstructed last_cutoff={:.2f}s from committed system rows (resume)",
                turn.committed_until_s());
    else
        qv::log("[mic-turn] reconstructed last_cutoff={:.2f}s from committed mic rows (resume)", turn.committed_until_s());
}

}  // namespace

AudioLoop::AudioLoop(AppState& state, AudioLoopInputs inputs)
    : state_(state),
      in_(std::move(inputs)),
      clock_(state.hooks.clock ? *state.hooks.clock : SystemClock::instance()),
      lanes_(clock_),
      decode_(state, in_.session_id) {
    if (state.switches.turn_stream) {
        qv::log("[turn-stream] ENABLED ({}) — confidence-anchored streaming: decode every 3s, commit tokens with "
                "prob≥0.6 that are ≥0.8s from buffer tail. Sliding_stream path skipped.",
                switch_origin("QUORVANE_TURN_STREAM", state.switches.turn_stream_given));
        lanes_.system_turn =
            transcription::TurnStream::default_live(kLaneSampleRate, clock_, state.switches.turn_catch_up);
        loop_watermark(state_, in_.session_id, *lanes_.system_turn, true);
    }
    partitioned_ = machine_partitioned();
    if (state.switches.mic_turn_stream) {
        qv::log("[mic-turn] ENABLED ({}) — owner mic on confidence-anchored TurnStream (speaker 0 / microphone, no "
                "diarization)",
                switch_origin("QUORVANE_MIC_TURN_STREAM", state.switches.mic_turn_stream_given));
        lanes_.mic_turn =
            transcription::TurnStream::default_live(kLaneSampleRate, clock_, state.switches.turn_catch_up);
        loop_watermark(state_, in_.session_id, *lanes_.mic_turn, false);
    }
    intake_.mic_stats_since = clock_.steady_now();
    rows_.commit.record_turn_signal = diarization::aggregator_turn_signal_recorder(state_.speaker_identity);
}

double AudioLoop::session_time_s() const {
    return std::chrono::duration<double>(clock_.steady_now() - in_.session_start).count();
}

double AudioLoop::paused_s(AudioSource source) const {
    return in_.progress ? in_.progress->unheard_paused_s(source) : 0.0;
}

double AudioLoop::lag_clock_s() const { return session_time_s() - paused_s(AudioSource::System); }

LoopContext AudioLoop::context(std::uint64_t taken) {
    return LoopContext{state_, in_, lanes_, intake_, rows_, partitioned_, session_time_s(), taken, rows_.history};
}

void AudioLoop::run_stage(const std::function<void(LoopContext&)>& seam, void (*own)(LoopContext&),
                          std::uint64_t taken) {
    if (!seam && !own) return;
    auto ctx = context(taken);
    if (seam) seam(ctx);
    else own(ctx);
}

bool AudioLoop::ended() const { return in_.hand_over && in_.hand_over->ended(); }

void AudioLoop::publish_progress(bool system_skipped, bool mic_skipped) {
    if (!in_.progress) return;
    auto& p = *in_.progress;
    const double system = lanes_.system_turn ? lanes_.system_turn->caught_up_s() : lanes_.system_sliding.emitted_until_s();
    const double mic = lanes_.mic_turn ? lanes_.mic_turn->caught_up_s() : lanes_.mic_sliding.emitted_until_s();
    p.heard_s[lane_index(AudioSource::System)].store(system, std::memory_order_relaxed);
    p.heard_s[lane_index(AudioSource::Microphone)].store(mic, std::memory_order_relaxed);
    if (system_skipped) p.skipped[lane_index(AudioSource::System)].store(true, std::memory_order_relaxed);
    if (mic_skipped) p.skipped[lane_index(AudioSource::Microphone)].store(true, std::memory_order_relaxed);
}

namespace {

// The loop's row work inside the session's hand-over: refused once End was pressed.
class RowWork {
public:
    explicit RowWork(LiveHandOver* hand_over) : hand_over_(hand_over), open_(!hand_over || hand_over->enter()) {}
    ~RowWork() {
        if (hand_over_ && open_) hand_over_->leave();
    }
    RowWork(const RowWork&) = delete;
    RowWork& operator=(const RowWork&) = delete;
    explicit operator bool() const { return open_; }

private:
    LiveHandOver* hand_over_;
    bool open_;
};

}  // namespace

AudioLoop::Turn AudioLoop::turn() {
    if (!state_.is_recording.get() || ended()) return Turn::Stop;
    if (state_.is_paused.get()) return Turn::Paused;

    std::optional<TurnTrace> trace;
    CostMark began;
    if (state_.switches.loop_trace) {
        trace.emplace();
        began = CostMark::now();
    }
    auto stage = [&](StageCost TurnTrace::*cost) { return trace ? &((*trace).*cost) : nullptr; };

    const auto& seams = state_.hooks.loop;
    IntakeResult intake;
    {
        RowWork work(in_.hand_over.get());
        if (!work) return Turn::Stop;
        {
            StageTimer timer(stage(&TurnTrace::pre));
            run_stage(seams.diarization_intake, drain_diarization_stage, 0);
            run_stage(seams.wave11_intake, aggregator_intake_stage, 0);
            run_stage(seams.speaker_work, nullptr, 0);
            speaker_jobs_.run(state_, rows_.history,
                              {.session_time_s = session_time_s(), .turn_stream_on = lanes_.system_turn.has_value()});
        }

        StageTimer timer(stage(&TurnTrace::intake));
        // The budget reads the lag at this turn's start: the one the last turn left was taken
        // before its decodes, and on a slow machine those are most of a turn.
        if (lanes_.system_turn) lanes_.system_turn->observe_wall_clock(lag_clock_s());
        intake = take_audio(state_, in_.audio, lanes_, intake_);
        bool system_skipped = false, mic_skipped = false;
        if (!intake.disconnected && intake.taken > 0) {
            if (lanes_.system_turn)
                system_skipped = govern_lag(*lanes_.system_turn, lag_clock_s(), partitioned_, paused_s(AudioSource::System));
            if (lanes_.mic_turn) mic_skipped = bound_mic_backlog(*lanes_.mic_turn, paused_s(AudioSource::Microphone));
        }
        publish_progress(system_skipped, mic_skipped);
    }
    if (intake.disconnected) {
        qv::log("Audio channel disconnected, stopping processing loop");
        return Turn::Stop;
    }
    if (intake.taken == 0) return Turn::Idle;

    DecodeOutput decoded;
    {
        StageTimer timer(stage(&TurnTrace::decode));
        decode_.run(lanes_, lag_clock_s(), decoded, trace ? &*trace : nullptr);
    }
    publish_progress(false, false);
    // End pressed while the turn decoded: its words are not stored.
    RowWork work(in_.hand_over.get());
    if (!work) return Turn::Stop;
    // A system block dropped for an invalid span leaves the turn's other batches to commit.
    auto ctx = context(intake.taken);
    ctx.decoded = &decoded;
    ctx.trace = trace ? &*trace : nullptr;
    if (seams.commit) seams.commit(ctx);
    else live_rows_stage(ctx);

    if (trace) {
        trace->messages = intake.taken;
        trace->system_in_s = intake.system_s;
        trace->mic_in_s = intake.mic_s;
        if (auto line = loop_trace_line(*trace, began, CostMark::now(), in_.session_start)) qv::log("{}", *line);
    }
    return Turn::Continue;
}

void AudioLoop::finish(const StopSleep& sleep) {
    if (finished_) return;
    finished_ = true;
    if (ended()) {
        // End: the audio is on disk and the whole decode after the meeting covers what the lanes
        // still hold, so nothing is decoded or stored here; the rows stay as they are.
        abandon_live_gap_repair(state_, in_.session_id);
        qv::log("[audio-loop] session {} ended: live decoding stops here; {:.1f}s of system and {:.1f}s of "
                "microphone audio left to the decode after the meeting",
                truncate_utf8(in_.session_id, 8), in_.progress ? in_.progress->waiting_s(AudioSource::System) : 0.0,
                in_.progress ? in_.progress->waiting_s(AudioSource::Microphone) : 0.0);
        release_loop_inputs(in_);
        return;
    }
    // The recording goes on without its audio (its capture ended): the lanes' last words are
    // decoded and stored now, unless End comes first.
    RowWork work(in_.hand_over.get());
    if (!work) {
        release_loop_inputs(in_);
        return;
    }
    // A rescue that finished is stored with the last live rows; one still decoding is
    // abandoned: the session's final re-pass decodes the whole recording again.
    if (const std::size_t n = finish_live_gap_repair(state_, &state_.events(), in_.session_id,
                                                     GapSpanServices::full_decode());
        n > 0)
        qv::log("[live-gap-rescue] inserted {} recovered system span(s)", n);
    if (state_.hooks.loop.stop_path) {
        run_stage(state_.hooks.loop.stop_path, nullptr, 0);
        return;
    }
    auto ctx = context(0);
    if (sleep) {
        run_loop_stop_path(ctx, clock_, sleep);
        return;
    }
    run_loop_stop_path(ctx, clock_, [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
        return true;
    });
}

void AudioLoop::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const auto began = std::chrono::steady_clock::now();
        const Turn t = turn();
        ++turns_;
        longest_turn_ = std::max(longest_turn_, std::chrono::steady_clock::now() - began);
        switch (t) {
            case Turn::Continue: break;
            case Turn::Paused: (void)sleep_unless_stopped(stop, kLoopPausedSleep); break;
            case Turn::Idle: (void)sleep_unless_stopped(stop, kLoopIdleSleep); break;
            case Turn::Stop:
                finish([&stop](std::chrono::milliseconds d) {
                    (void)sleep_unless_stopped(stop, d);
                    return !stop.stop_requested();
                });
                log_turns();
                return;
        }
    }
    // The program quits: the session's writer keeps the meeting's audio whole.
    if (!finished_) {
        finished_ = true;
        release_loop_inputs(in_);
    }
    log_turns();
}

void AudioLoop::log_turns() const {
    // How long the loop went without taking capture: a turn is its longest stretch away.
    qv::log("[audio-loop] turns={} longest_turn_ms={}", turns_,
            std::chrono::duration_cast<std::chrono::milliseconds>(longest_turn_).count());
}

void run_audio_loop(AppState& state, AudioLoopInputs inputs, std::stop_token stop) {
    // A decode in flight ends with the loop's stop request (the program quitting) and with End.
    state.transcription_engine.with([&](std::optional<transcription::TranscriptionEngine>& engine) {
        if (engine)
            engine->set_abort([stop, hand_over = inputs.hand_over] {
                return stop.stop_requested() || (hand_over && hand_over->ended());
            });
    });
    AudioLoop(state, std::move(inputs)).run(stop);
}

}  // namespace qv::session
