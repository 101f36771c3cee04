/*
 * Runs one background decode at a time for a session and carries its result back to the audio
 * loop. A turn stores whatever the worker has finished, then picks a place and submits it; the
 * worker thread decodes it and parks the result until a later turn takes it. The job, the result
 * and the decoding flag share one mutex, which is not held during a decode. The worker itself sits
 * in the application state behind that state's own lock, and the end-of-loop functions either drop
 * it when idle or leave it there, abandoned, when busy.
 */
#include "session/live_gap_rescue.h"

#include <memory>
#include <utility>

#include "core/cpu.h"
#include "core/log.h"
#include "core/thread.h"
#include "session/app_state.h"
#include "session/loop_trace.h"

namespace qv::session {

LiveGapRescue::LiveGapRescue(std::string session_id, std::filesystem::path app_data_dir,
                             transcription::TranscriptionEngine engine, bool trace)
    : session_id_(std::move(session_id)),
      app_data_dir_(std::move(app_data_dir)),
      engine_(std::move(engine)),
      trace_(trace) {
    thread_ = spawn_named("live-gap-rescue", [this](std::stop_token stop) { run(stop); });
}

LiveGapRescue::~LiveGapRescue() { abandon(); }

void LiveGapRescue::abandon() {
    thread_.request_stop();
    wake_.notify_all();
}

bool LiveGapRescue::submit(GapCandidate candidate) {
    {
        std::lock_guard lock(mutex_);
        // One slot covers the whole cycle, so an untaken result blocks a new job just as a running
        // decode does, and no result is overwritten.
        if (decoding_ || job_ || done_) return false;
        job_ = std::move(candidate);
    }
    wake_.notify_all();
    return true;
}

std::optional<GapRescueDecode> LiveGapRescue::take() {
    std::lock_guard lock(mutex_);
    // The exchange empties the slot; moving out of the optional alone would leave it engaged and
    // submit would go on refusing.
    return std::exchange(done_, std::nullopt);
}

bool LiveGapRescue::busy() const {
    std::lock_guard lock(mutex_);
    return decoding_ || job_.has_value();
}

void LiveGapRescue::run(std::stop_token stop) {
    // The live lanes decode on the same processors; this one gives way to them. Its decoder's
    // threads, started from here, inherit the priority.
    set_thread_qos(kQosBackground);
    // The engine polls this token, so a stop request also reaches a decode that is already
    // running.
    engine_.set_abort([stop] { return stop.stop_requested(); });
    for (;;) {
        GapCandidate candidate;
        {
            std::unique_lock lock(mutex_);
            // The wait returns false only when a stop is requested and no job is queued; a job
            // queued before the stop is still picked up, with the abort condition already true.
            if (!wake_.wait(lock, stop, [&] { return job_.has_value(); })) return;
            candidate = std::move(*job_);
            job_.reset();
            // Set under the same lock that clears the job, so busy() never sees a moment between
            // waiting and decoding.
            decoding_ = true;
        }
        const auto began = trace_ ? CostMark::now() : CostMark{};
        auto segments = decode_live_gap(app_data_dir_, session_id_, candidate, engine_);
        if (trace_) {
            StageCost cost;
            cost.add(began, CostMark::now());
            qv::log("[loop-trace] gap-rescue audio={:.2f}-{:.2f} cpu_at={:.3f} decode={}", candidate.audio_start,
                    candidate.audio_end, began.process_cpu_s, cost.text());
        }
        {
            std::lock_guard lock(mutex_);
            decoding_ = false;
            // A decode that was stopped leaves no result, since its words may be incomplete. The
            // flag and the result change under one lock, so once busy() turns false the result is
            // ready to take.
            if (!stop.stop_requested()) done_ = GapRescueDecode{std::move(candidate), std::move(segments)};
        }
    }
}

namespace {

// The session's worker, made when a place first needs one; a worker left by another session,
// or abandoned at the end of an earlier loop of this one, is ended first.
std::shared_ptr<LiveGapRescue> rescue_worker_for(AppState& state, std::string_view session_id,
                                                 transcription::TranscriptionEngine& engine) {
    // Holds the old worker until the state's lock is released: destroying it joins its thread,
    // which may still be winding down a decode.
    std::shared_ptr<LiveGapRescue> stale;
    auto worker = state.live_gap_repair.with([&](LiveGapRepairState& memory) {
        if (memory.rescue && (memory.rescue->session_id() != session_id || memory.rescue->abandoned()))
            stale = std::move(memory.rescue);
        return memory.rescue;
    });
    stale.reset();
    if (worker) return worker;
    auto own = engine.share_model();
    // Nothing is remembered on failure, so the next turn tries again.
    if (!own) {
        qv::log("[live-gap-rescue] no decoder of its own for session {}: {}", session_id, own.error().describe());
        return nullptr;
    }
    worker = std::make_shared<LiveGapRescue>(std::string(session_id), state.app_data_dir, std::move(*own),
                                             state.switches.loop_trace);
    state.live_gap_repair.with([&](LiveGapRepairState& memory) { memory.rescue = worker; });
    return worker;
}

std::size_t store_taken(AppState& state, EventSink* app, std::string_view session_id, LiveGapRescue& worker,
                        const GapSpanServices& services) {
    auto decoded = worker.take();
    // Empty either because nothing has finished or because the decode yielded no segments; in the
    // second case take() has already freed the worker for another place.
    if (!decoded || !decoded->segments) return 0;
    return store_live_gap_decode(state, app, session_id, decoded->candidate, *decoded->segments, services);
}

}  // namespace

// For example, one turn submits a place, the next finds it still decoding and returns 0, and a
// later one stores its rows and may submit another place.
std::size_t live_gap_repair_turn(AppState& state, EventSink* app, std::string_view session_id,
                                 transcription::TranscriptionEngine& engine, const GapSpanServices& services) {
    if (!services.build) return run_live_gap_repair(state, app, session_id, engine, services);
    auto worker = rescue_worker_for(state, session_id, engine);
    if (!worker) return 0;
    // Storing comes first because it frees the slot and lets the search below see the rows just
    // added.
    const std::size_t stored = store_taken(state, app, session_id, *worker, services);
    if (worker->busy()) return stored;
    if (auto candidate = take_live_gap_candidate(state, session_id)) (void)worker->submit(std::move(*candidate));
    return stored;
}

std::size_t finish_live_gap_repair(AppState& state, EventSink* app, std::string_view session_id,
                                   const GapSpanServices& services) {
    auto worker = state.live_gap_repair.with([&](LiveGapRepairState& memory) { return memory.rescue; });
    if (!worker || worker->session_id() != session_id) return 0;
    if (worker->busy()) {
        // Joining here would hold the loop's stop path for the rest of a decode.
        worker->abandon();
        return 0;
    }
    const std::size_t stored = services.build ? store_taken(state, app, session_id, *worker, services) : 0;
    state.live_gap_repair.with([&](LiveGapRepairState& memory) {
        // The local pointer keeps the worker alive past this lock, so its thread is joined at
        // return and not while the state is locked.
        if (memory.rescue == worker) memory.rescue.reset();
    });
    return stored;
}

void abandon_live_gap_repair(AppState& state, std::string_view session_id) {
    auto worker = state.live_gap_repair.with([&](LiveGapRepairState& memory) { return memory.rescue; });
    if (!worker || worker->session_id() != session_id) return;
    if (worker->busy()) {
        // The abandoned worker stays in the state, so this call does not wait for its thread;
        // rescue_worker_for replaces it when a worker is next needed.
        worker->abandon();
        return;
    }
    state.live_gap_repair.with([&](LiveGapRepairState& memory) {
        if (memory.rescue == worker) memory.rescue.reset();
    });
}

}  // namespace qv::session
