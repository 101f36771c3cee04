// The final re-pass of a stopped session, run on two threads that share only the progress record
// and a one-slot done channel: the worker ("final-repass-worker") runs the session driver on its
// own database and audio buffer, announces the final labels and starts the name resolution; the
// supervisor ("final-repass-supervisor") tells the page when the worker stalls, overruns or dies.
// Neither joins the other; the supervisor only reports.
//
//   auto [done_tx, done_rx] = qv::make_channel<FinalRepassDone>(1);
//   auto progress = std::make_shared<FinalRepassProgress>(session_id);
//   run_final_repass_worker(inputs, progress, std::move(done_tx));           // on one thread
//   run_final_repass_supervisor(progress, done_rx, events);                  // on another
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/error.h"

namespace qv {
class Clock;
class EventSink;
}  // namespace qv
namespace qv::db {
class Database;
}
namespace qv::transcription {
class AudioBufferManager;
}

namespace qv::repass {

class FinalRepassProgress;
struct FinalRepassSnapshot;

// One finished re-pass. The worker reports the counts and the labelled rows and discards the
// rest; the boundary lists and records are the diagnosis of the run, kept for tests and tools.
// Boundary lists are seconds on the recording's clock.
struct FinalRepassResult {
    std::size_t k_clusters = 0;
    std::vector<std::optional<std::uint32_t>> labels;   // per clustering row; none: unlabelled
    std::size_t dense_windows = 0;
    std::vector<double> cluster_boundaries;   // of the clustering pass, before any refinement
    std::uint64_t elapsed_ms = 0;
    // The decodes ran and there was no speaker model to label the rows with: the labels wait
    // for one.
    bool labels_wait = false;
    // "Speaker N" per clustering row after the label repairs; none: unlabelled.
    std::vector<std::optional<std::string>> final_labels;
    std::vector<std::optional<std::vector<float>>> row_embeddings;   // the fused (joined) view

    // The clustering's own boundaries and their diagnosis.
    std::vector<double> filter_kept_boundaries;   // the boundary filter is off: all of them
    std::size_t filter_rejected = 0;
    std::vector<double> refined_boundaries;
    std::size_t snapped_boundaries = 0;
    double mean_snap_shift = 0.0;
    std::vector<double> span_split_times;
    std::vector<double> span_split_times_added;
    std::vector<double> span_boundary_union;
    std::vector<double> live_boundaries;
    std::vector<double> diagnostic_union;

    // The boundary verification after the labels are written; records are compact JSON texts.
    std::vector<double> ensemble_kept;
    std::size_t ensemble_rejected = 0;
    std::uint64_t ensemble_llm_calls = 0;
    std::vector<std::string> ensemble_records;
    std::vector<double> promoted;
    std::vector<double> promotion_union;
    std::uint64_t promotion_llm_calls = 0;
    std::vector<std::string> promotion_records;
    std::vector<double> recovered;
    std::size_t prototype_candidates = 0, prototype_recovered = 0, prototype_rejected = 0, prototype_skipped = 0,
                prototypes = 0;
    float shift_median = 0.0f, shift_mad = 0.0f, shift_threshold = 0.0f;
    std::vector<std::string> prototype_records;
    std::vector<double> final_boundaries;
    std::string snap_mode = "off";
    std::size_t snap_snapped = 0, snap_dedup_dropped = 0;
    std::vector<std::string> snap_records;
};

struct FinalRepassDone {};

// Runs the session driver with the worker's own buffer manager and database.
using FinalRepassDriver = std::function<Result<FinalRepassResult>(
    const std::string& session_id, transcription::AudioBufferManager&, db::Database&,
    const std::filesystem::path& embedding_model)>;

struct FinalRepassWorkerInputs {
    std::string session_id;
    std::filesystem::path app_data_dir;
    std::filesystem::path embedding_model;
    EventSink* events = nullptr;
    FinalRepassDriver driver;
    // Starts the final name resolution after a successful re-pass; not awaited.
    std::function<void()> start_name_resolution;
    // The program closing: a pass that ends in an error then was interrupted, not failed.
    std::stop_token stop;
};

// How a worker ended, for the record of what the session is still owed.
enum class FinalRepassOutcome {
    Done,          // final labels written
    LabelsWait,    // decoded; no speaker model to label with
    Failed,        // ended in an error of its own: not done again by itself
    Interrupted,   // the program's quit stopped it: owed to the next start
    Died,          // the worker unwound
};

// The worker thread's body. Sends on `done` when it ends normally; when the driver throws, the
// sender is dropped unsent so the supervisor reports the worker as dead.
FinalRepassOutcome run_final_repass_worker(const FinalRepassWorkerInputs& inputs,
                                           std::shared_ptr<FinalRepassProgress> progress, Sender<FinalRepassDone> done);

enum class DoneWait { Done, Disconnected, TimedOut };

struct SupervisorTiming {
    const Clock* clock = nullptr;   // the steady clock of the elapsed time; real by default
    // Waits for the worker's done message up to the given time; empty: a real wait on the channel.
    std::function<DoneWait(std::chrono::milliseconds)> wait;
    std::stop_token stop;   // the program closing: the supervisor ends without a word
};

// The supervisor thread's body: waits in 30 s steps, logging each, until the worker is done,
// disconnected, idle for 480 s or running for 1800 s; emits at most one event.
void run_final_repass_supervisor(std::shared_ptr<FinalRepassProgress> progress, Receiver<FinalRepassDone>& done,
                                 EventSink* events, SupervisorTiming timing = {});

// The event a failed re-pass sends so the page stops waiting for final labels.
void emit_final_repass_failed(EventSink* events, const std::string& session_id);

// The supervisor's whole-run limit at `elapsed_ms` since it began: 1800 s, or twice the time the
// decodes' latest estimate (made `estimate_age_ms` ago) expects them to end at.
std::uint64_t final_repass_hard_limit_secs(const FinalRepassSnapshot& snapshot, std::uint64_t elapsed_ms);

}  // namespace qv::repass
