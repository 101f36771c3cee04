// The identity aggregator's per-session summary: clusters, the last merge, counters per event
// kind and timing. Only the "wave11-aggregator" thread writes it, by folding events (plus the
// aggregator's own stamps at the start and end of a session); readers take a deep copy. It
// never drives a decision.
//
// Thread rule: SharedState is safe from any thread. Folds hold the write lock for one event;
// snapshot() holds the read lock only to copy. Emitters never take the lock: dropped events
// are counted on an atomic beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "diarization/identity/state/events.h"

namespace qv::diarization::wave11 {

struct ClusterSummary {
    std::int32_t cluster_id = 0;
    std::uint32_t member_count = 0;
    double committed_at = 0.0;   // `at` of the last ClusterCommitted for this id
    bool locked = false;
};

struct LastMerge {
    double at = 0.0;
    std::int32_t loser = 0;
    std::int32_t winner = 0;
    float cosine = 0.0f;
    MergeReason reason = MergeReason::CosineConvergence;
};

// Counters saturate at their maximum.
struct DiarizationState {
    std::optional<std::string> session_name;   // "wave11-<n>"
    std::vector<ClusterSummary> clusters;      // first-commit order
    std::optional<LastMerge> last_merge;
    std::set<std::string> touched_components;
    std::map<std::string, std::uint64_t> event_counts;   // "diarization", "merge", "correction"
    std::uint64_t started_at = 0;     // Unix seconds
    double age_seconds = 0.0;
    std::uint64_t last_fold_at = 0;   // Unix seconds
    bool ended = false;
    std::uint64_t drained = 0;
    std::uint64_t drops = 0;          // copies a full or closed stream dropped, tap copies too
    std::uint64_t live_clusters = 0;
    std::uint64_t pending_admissions = 0;
    std::uint32_t pending_count = 0;
    std::uint64_t cohesion_verdicts[kCohesionVerdictCount] = {};
    std::uint64_t commits = 0;
    std::uint64_t continuity_spans = 0;
    std::uint64_t turn_signals_recorded = 0;
    std::uint64_t merges = 0;
    std::uint64_t resolved_pending = 0;
    std::uint64_t attribution_lookups = 0;
    std::uint64_t overlap_classifications = 0;
    std::uint64_t blended_overlaps = 0;
    float mean_span_seconds = 0.0f;
    std::uint32_t labels_applied = 0;
    std::uint32_t clusters_locked = 0;
};

// One event into the state; the caller holds the write lock.
void fold_diarization(DiarizationState& state, const DiarizationEvent& event);
void fold_merge(DiarizationState& state, const MergeEvent& event);
void fold_correction(DiarizationState& state, const CorrectionEvent& event);

// The state behind its reader-writer lock, shared by the handle, the aggregator thread and
// readers; it outlives the thread while anyone holds it.
class SharedState {
public:
    // A deep copy, `drops` included.
    DiarizationState snapshot() const {
        DiarizationState copy;
        {
            std::shared_lock lock(mutex_);
            copy = state_;
        }
        copy.drops = drops();
        return copy;
    }

    // Runs `fn(DiarizationState&)` under the write lock.
    template <class F>
    decltype(auto) write(F&& fn) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(fn)(state_);
    }

    void count_drop() { drops_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t drops() const { return drops_.load(std::memory_order_relaxed); }

private:
    mutable std::shared_mutex mutex_;
    DiarizationState state_;
    std::atomic<std::uint64_t> drops_{0};
};

}  // namespace qv::diarization::wave11
