/*
 * Keeps one running record per cluster id and derives the confidence level from it.
 * record_observation first updates the evidence (source mask, moving average, low streak) and then
 * tests the transitions on those fresh values, so the observation that completes a threshold also
 * triggers the move. lock writes the level directly into the same map; later observations still
 * update a locked cluster's evidence.
 */
#include "diarization/identity/attribution/label_confidence.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/number.h"

namespace qv::diarization::wave11 {

std::optional<LabelConfidenceChanged> LabelConfidenceTracker::record_observation(LabelObservation o) {
    auto [it, created] = states_.try_emplace(o.cluster_id);
    ClusterLabelState& s = it->second;
    if (created) {
        s.cluster_id = o.cluster_id;
        s.changed_at = o.at;
    }
    for (SignalSource source : o.sources) {
        const auto bit = static_cast<unsigned>(source);
        // A repeated source sets the same bit again, so the popcount below counts distinct sources
        // across all observations.
        if (bit < kSignalSourceCount) s.source_mask = static_cast<std::uint8_t>(s.source_mask | (1u << bit));
    }
    s.source_count = static_cast<std::uint8_t>(std::popcount(s.source_mask));

    // NaN carries no confidence: it counts as 0 rather than poisoning the average for good.
    const float c = std::isnan(o.confidence) ? 0.0f : std::clamp(o.confidence, 0.0f, 1.0f);
    // The first observation seeds the average, because blending it with the initial 0 would drag
    // it down; later ones weigh one third. Confidences 0.9 then 0.3 give 0.9, then 0.1 + 0.6 =
    // 0.7.
    s.ema = s.observations == 0 ? c : c * 0.33333334f + s.ema * 0.6666666f;
    saturating_increment(s.observations);
    bool demote = false;
    if (c < kLowConfidence) {
        saturating_increment(s.low_streak);
        demote = s.low_streak >= kDemoteStreak;
    } else {
        s.low_streak = 0;
    }

    const LabelConfidence from = s.level;
    ChangeCause cause = ChangeCause::Evidence;
    if (from == LabelConfidence::Pending && s.observations >= kProvisionalObservations) {
        s.level = LabelConfidence::Provisional;
    } else if (from == LabelConfidence::Provisional && s.source_count >= kHighSources &&
               s.observations >= kHighObservations && s.ema >= kHighEma) {
        s.level = LabelConfidence::High;
    } else if (demote && (from == LabelConfidence::High || from == LabelConfidence::Provisional)) {
        s.level = from == LabelConfidence::High ? LabelConfidence::Provisional : LabelConfidence::Pending;
        cause = ChangeCause::Demotion;
        // Starts a new streak: six low observations in a row, not four, take a cluster from High
        // to Pending.
        s.low_streak = 0;
    }
    if (s.level == from) return std::nullopt;
    s.changed_at = o.at;
    return LabelConfidenceChanged{.session_key = session_key_, .cluster_id = o.cluster_id, .from = from,
                                  .to = s.level, .cause = cause};
}

LabelConfidence LabelConfidenceTracker::lock(std::int32_t cluster_id, double at) {
    auto [it, created] = states_.try_emplace(cluster_id);
    ClusterLabelState& s = it->second;
    if (created) s.cluster_id = cluster_id;
    const LabelConfidence from = s.level;
    // Locking again keeps the time of the first lock and returns Locked; a cluster first seen here
    // returns Pending.
    if (from != LabelConfidence::Locked) {
        s.level = LabelConfidence::Locked;
        s.changed_at = at;
    }
    return from;
}

}  // namespace qv::diarization::wave11
