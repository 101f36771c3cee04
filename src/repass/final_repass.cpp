#include "repass/final_repass.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "audio/final_repass_progress.h"
#include "core/clock.h"
#include "core/cpu.h"
#include "core/events.h"
#include "core/log.h"
#include "db/database.h"
#include "db/sessions.h"
#include "db/telemetry.h"
#include "repass/final_repass_progress.h"
#include "transcription/audio_buffer.h"

namespace qv::repass {

namespace {

// Post-meeting work yields the machine to whatever the user does next (background class, nice 10).
constexpr std::uint32_t kBackgroundQos = 9;
// A stall is reported at most one tick after its limit. A phase may go eight minutes without a
// heartbeat before it counts as stuck (a running speech decode is never idle: one window of a
// large model on a busy machine can take longer); a whole re-pass gets half an hour, or twice
// the time its decodes expect to end at.
constexpr auto kSupervisorTick = std::chrono::seconds(30);
// Lower limits give up on a slow machine's phase that is still working; higher ones report a
// stuck re-pass later.
constexpr std::uint64_t kIdleLimitSecs = 480;
constexpr std::uint64_t kHardLimitSecs = 1800;
// The decodes' first estimates came out 1.3 to 1.7 times the time taken, and the labelling after
// them takes a fraction of the decodes' time: twice the expected end leaves room for both.
constexpr double kExpectedEndFactor = 2.0;

void emit_json(EventSink* events, std::string_view name, const nlohmann::json& payload) {
    if (events) events->emit(name, payload.dump());
}

// The outermost text of an error, as a log line names a failure.
const std::string& top_level_message(const Error& e) {
    return e.contexts().empty() ? e.message() : e.contexts().front();
}

// The limit sized by the decodes' own estimate, measured on this machine as it is now: the time
// the estimate was made plus what it said was left. An estimate that stops moving (a decode
// that never ends) leaves the limit where it was.
std::uint64_t hard_limit_secs(const FinalRepassSnapshot& snap, std::uint64_t elapsed_ms) {
    if (!snap.remaining_s) return kHardLimitSecs;
    const double made_at_s = static_cast<double>(elapsed_ms - std::min(snap.estimate_age_ms, elapsed_ms)) / 1000.0;
    const double expected_end_s = made_at_s + *snap.remaining_s;
    return std::max(kHardLimitSecs, static_cast<std::uint64_t>(kExpectedEndFactor * expected_end_s));
}

}  // namespace

std::uint64_t final_repass_hard_limit_secs(const FinalRepassSnapshot& snap, std::uint64_t elapsed_ms) {
    return hard_limit_secs(snap, elapsed_ms);
}

void emit_final_repass_failed(EventSink* events, const std::string& session_id) {
    emit_json(events, "transcript:diarization_incomplete",
              {{"session_id", session_id}, {"reason", "final_repass_failed"}});
}

FinalRepassOutcome run_final_repass_worker(const FinalRepassWorkerInputs& in,
                                           std::shared_ptr<FinalRepassProgress> progress, Sender<FinalRepassDone> done) {
    set_thread_qos(kBackgroundQos);
    const auto short_id = db::short_session_id(in.session_id);
    qv::log("[final-repass] spawned for session {}", short_id);

    std::optional<Result<FinalRepassResult>> outcome;
    bool db_opened = false;
    try {
        audio::final_repass_progress::with_progress(progress, [&] {
            audio::final_repass_progress::heartbeat_current("worker_init");
            transcription::AudioBufferManager buffers(in.app_data_dir);
            auto database = db::Database::open(in.app_data_dir);
            if (!database) {
                qv::log("[final-repass] DB open failed: {}", database.error().describe());
                outcome.emplace(std::unexpected(database.error()));
                return;
            }
            db_opened = true;
            outcome.emplace(in.driver(in.session_id, buffers, *database, in.embedding_model));
            // The pass adds and removes rows, whatever its outcome: the session's count follows.
            if (auto counted = db::update_session_segment_count(*database, in.session_id); !counted)
                qv::log("[final-repass] counting the rows of {} failed: {}", short_id, counted.error().describe());
        });
    } catch (const std::exception& e) {
        // The sender goes unsent: the supervisor reports the worker as dead.
        qv::log("[final-repass] worker died: {}", e.what());
        return FinalRepassOutcome::Died;
    }

    FinalRepassOutcome result = FinalRepassOutcome::Failed;
    if (outcome && in.stop.stop_requested()) {
        // The program's quit, not a fault, whatever the pass answered: a decode the quit let go
        // returns early, and what follows it works on a transcript cut short. The pass is owed
        // to the next start.
        result = FinalRepassOutcome::Interrupted;
        qv::log("[final-repass] interrupted: {}; it is done again at the next start",
                *outcome ? std::string("the program is closing") : top_level_message(outcome->error()));
        emit_json(in.events, "transcript:diarization_incomplete",
                  {{"session_id", in.session_id}, {"reason", "final_repass_interrupted"}});
    } else if (outcome && !*outcome) {
        if (db_opened) qv::log("[final-repass] failed: {}", top_level_message(outcome->error()));
        // Without this the page would wait for final labels that never come.
        emit_final_repass_failed(in.events, in.session_id);
    } else if (outcome) {
        const FinalRepassResult& r = **outcome;
        // The rows that got a final label: what the label write stored, after every repair.
        std::size_t labeled = 0;
        for (const auto& label : r.final_labels) labeled += label.has_value();
        qv::log("[final-repass] done: k={} segs_labeled={} dense_windows={} elapsed={}ms", r.k_clusters, labeled,
                r.dense_windows, r.elapsed_ms);
        emit_json(in.events, "transcript:relabeled",
                  {{"session_id", in.session_id},
                   {"tier", "final"},
                   {"k_clusters", r.k_clusters},
                   {"segs_labeled", labeled},
                   {"boundaries", r.cluster_boundaries.size()},
                   {"elapsed_ms", r.elapsed_ms}});
        // Without a speaker model nothing was labelled: there are no names to resolve yet.
        if (r.labels_wait) {
            result = FinalRepassOutcome::LabelsWait;
        } else {
            result = FinalRepassOutcome::Done;
            if (in.start_name_resolution) in.start_name_resolution();
        }
    }
    done.send(FinalRepassDone{});
    return result;
}

void run_final_repass_supervisor(std::shared_ptr<FinalRepassProgress> progress, Receiver<FinalRepassDone>& done,
                                 EventSink* events, SupervisorTiming timing) {
    const Clock& clock = timing.clock ? *timing.clock : SystemClock::instance();
    auto wait = timing.wait;
    if (!wait) {
        wait = [&done, stop = timing.stop](std::chrono::milliseconds d) {
            (void)done.wait_for(d, stop);
            auto got = done.try_recv();
            if (got) return DoneWait::Done;
            return got.error() == RecvError::Disconnected ? DoneWait::Disconnected : DoneWait::TimedOut;
        };
    }
    const std::string& id = progress->session_id();
    const auto short_id = db::short_session_id(id);
    const auto start = clock.steady_now();
    auto elapsed_ms = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count());
    };

    for (;;) {
        const DoneWait waited = wait(kSupervisorTick);
        if (timing.stop.stop_requested()) return;
        switch (waited) {
            case DoneWait::Done:
                qv::log("[final-repass] supervisor: worker exited normally after {} ms", elapsed_ms());
                return;
            case DoneWait::Disconnected:
                qv::log("[final-repass] FATAL: worker disconnected before completion (panic?) — session {}", short_id);
                emit_json(events, "transcript:diarization_incomplete",
                          {{"session_id", id}, {"reason", "final_repass_worker_disconnected"}});
                return;
            case DoneWait::TimedOut:
                break;
        }
        const auto snap = progress->snapshot();
        const std::uint64_t idle_secs = snap.idle_ms / 1000;
        const std::uint64_t limit_secs = hard_limit_secs(snap, elapsed_ms());
        const bool stalled = !snap.decoding && idle_secs >= kIdleLimitSecs;
        if (!stalled && elapsed_ms() / 1000 < limit_secs) {
            qv::log("[final-repass] supervisor: alive session={} phase=\"{}\" seq={} idle={}ms elapsed={}ms", short_id,
                    snap.phase, snap.sequence, snap.idle_ms, elapsed_ms());
            continue;
        }
        const std::uint64_t elapsed_secs = elapsed_ms() / 1000;
        const char* reason = elapsed_secs >= limit_secs ? "final_repass_hard_timeout" : "final_repass_idle_timeout";
        qv::log("[final-repass] FATAL: {} waiting for worker — session {} phase=\"{}\" idle={}s elapsed={}s segments "
                "may remain unlabeled at final tier",
                reason, short_id, snap.phase, idle_secs, elapsed_secs);
        emit_json(events, "transcript:diarization_incomplete",
                  {{"session_id", id},
                   {"reason", reason},
                   {"idle_secs", idle_secs},
                   {"elapsed_secs", elapsed_secs},
                   {"phase", snap.phase}});
        return;
    }
}

}  // namespace qv::repass
