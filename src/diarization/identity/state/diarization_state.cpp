/*
 * Turns each identity event into counter changes and updates of the cluster list. The three fold
 * functions match the three streams and share one DiarizationState: commits add clusters, merges
 * remove them and lock corrections flag them. Corrections and merges look clusters up by id, so
 * their effect on the list depends on the commit having been folded first.
 */
#include "diarization/identity/state/diarization_state.h"

#include <algorithm>
#include <type_traits>

#include "core/number.h"

namespace qv::diarization::wave11 {
namespace {

void count_event(DiarizationState& s, const char* stream, const char* component) {
    // Indexing creates the counter at 0 on first use, so a stream without events has no key in the
    // map. The component set ignores repeats.
    saturating_increment(s.event_counts[stream]);
    s.touched_components.emplace(component);
}

}  // namespace

void fold_diarization(DiarizationState& s, const DiarizationEvent& event) {
    std::visit(
        [&s](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ClusterCommitted>) {
                count_event(s, "diarization", "PromotionEnsemble");
                saturating_increment(s.commits);
                auto it = std::find_if(s.clusters.begin(), s.clusters.end(),
                                       [&](const ClusterSummary& c) { return c.cluster_id == e.cluster_id; });
                // A repeated commit refreshes the existing entry, which keeps its place and its
                // locked flag, and leaves live_clusters alone. This keeps ids unique in the list,
                // while `commits` counts both events.
                if (it != s.clusters.end()) {
                    it->committed_at = e.at;
                    it->member_count = e.member_count;
                } else {
                    s.clusters.push_back({.cluster_id = e.cluster_id, .member_count = e.member_count,
                                          .committed_at = e.at});
                    saturating_increment(s.live_clusters);
                }
            } else if constexpr (std::is_same_v<E, Attributed>) {
                count_event(s, "diarization", "AttributionLookup");
                saturating_increment(s.attribution_lookups);
            } else if constexpr (std::is_same_v<E, OverlapClassified>) {
                count_event(s, "diarization", "OverlapGate");
                saturating_increment(s.overlap_classifications);
                if (is_blended(e.overlap_class)) saturating_increment(s.blended_overlaps);
            } else if constexpr (std::is_same_v<E, TurnSignalRecorded>) {
                count_event(s, "diarization", "TurnSignalLog");
                saturating_increment(s.turn_signals_recorded);
            } else if constexpr (std::is_same_v<E, CohesionJudged>) {
                count_event(s, "diarization", "CohesionJudge");
                const auto v = static_cast<std::size_t>(e.verdict);
                // The verdict indexes a fixed array, so a value beyond its end is left out of the
                // tallies; the event itself is already counted above.
                if (v < kCohesionVerdictCount) saturating_increment(s.cohesion_verdicts[v]);
            } else if constexpr (std::is_same_v<E, ContinuitySpanClosed>) {
                count_event(s, "diarization", "ContinuitySpanBuilder");
                saturating_increment(s.continuity_spans);
                const auto n = static_cast<float>(s.continuity_spans);
                // Updates the mean without storing the spans. The count is raised first, so n is
                // at least 1 and the division is defined: spans of 4 s and 6 s give 4, then 4 + (6
                // - 4) / 2 = 5.
                s.mean_span_seconds += (static_cast<float>(e.end - e.start) - s.mean_span_seconds) / n;
            } else if constexpr (std::is_same_v<E, PendingAdmitted>) {
                count_event(s, "diarization", "PendingSet");
                saturating_increment(s.pending_admissions);
                saturating_increment(s.pending_count);
            } else if constexpr (std::is_same_v<E, PendingResolved>) {
                count_event(s, "diarization", "PendingAttributionResolver");
                saturating_increment(s.resolved_pending);
            }
        },
        event);
}

void fold_merge(DiarizationState& s, const MergeEvent& e) {
    saturating_increment(s.merges);
    s.touched_components.emplace("MergeJudge");
    // Replaces the previous merge; just the latest one is kept.
    s.last_merge = LastMerge{.at = e.at, .loser = e.loser, .winner = e.winner, .cosine = e.cosine, .reason = e.reason};
    if (e.reason == MergeReason::UserDirected) s.touched_components.emplace("CorrectionPropagator");
    const auto removed = std::erase_if(s.clusters, [&](const ClusterSummary& c) { return c.cluster_id == e.loser; });
    // The live count drops only if the loser was in the list. A merge whose loser has no entry
    // still counts in `merges` and becomes last_merge, and the winner's entry is not touched in
    // either case.
    if (removed > 0 && s.live_clusters > 0) --s.live_clusters;
    saturating_increment(s.event_counts["merge"]);
}

// Every correction counts for its stream, but just two kinds do more: a label raises
// labels_applied, and a confidence change raises clusters_locked if it ends in Locked.
void fold_correction(DiarizationState& s, const CorrectionEvent& event) {
    count_event(s, "correction", "CorrectionPropagator");
    if (std::holds_alternative<Labeled>(event)) {
        saturating_increment(s.labels_applied);
    } else if (const auto* change = std::get_if<LabelConfidenceChanged>(&event);
               change && change->to == LabelConfidence::Locked) {
        saturating_increment(s.clusters_locked);
        auto it = std::find_if(s.clusters.begin(), s.clusters.end(),
                               [&](const ClusterSummary& c) { return c.cluster_id == change->cluster_id; });
        // For an id not in the list the lock is counted but no flag is set, and a commit folded
        // later adds the cluster with locked false.
        if (it != s.clusters.end()) it->locked = true;
    }
}

}  // namespace qv::diarization::wave11
