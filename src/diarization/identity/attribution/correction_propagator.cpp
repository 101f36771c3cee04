#include "diarization/identity/attribution/correction_propagator.h"

#include <algorithm>
#include <utility>

#include "core/unicode.h"

namespace qv::diarization::wave11 {

std::variant<CorrectionPlan, CorrectionError> CorrectionPropagator::propagate(
    UserCorrection correction, const DiarizationState& state, std::span<const AttributionEntry> history) const {
    using K = CorrectionError::Kind;
    if (correction.session_key != session_key_) return CorrectionError{.kind = K::SessionMismatch};
    std::string label(trim_unicode(correction.label));
    if (label.empty()) return CorrectionError{.kind = K::EmptyLabel};
    const std::int32_t cluster = correction.cluster_id;
    const auto listed = std::find_if(state.clusters.begin(), state.clusters.end(),
                                     [&](const ClusterSummary& c) { return c.cluster_id == cluster; });
    const bool locked = listed != state.clusters.end() && listed->locked;
    // Cluster 0 is taken without lookup.
    if (cluster == -1 || (cluster != 0 && listed == state.clusters.end())) return CorrectionError{.kind = K::UnknownCluster};
    if (cluster != 0 && locked) return CorrectionError{.kind = K::ClusterLocked};

    const auto patches = static_cast<std::uint64_t>(
        std::count_if(history.begin(), history.end(), [&](const AttributionEntry& e) { return e.cluster_id == cluster; }));
    if (patches > kMaxPatches) return CorrectionError{.kind = K::BudgetExceeded, .would_patch = patches};

    CorrectionPlan plan{.rationale = std::string(kCorrectionRationale)};
    plan.actions.reserve(patches + 2);
    plan.actions.push_back(Labeled{.label = std::move(label), .session_key = session_key_, .at = correction.at,
                                   .cluster_id = cluster});
    for (const auto& e : history)
        if (e.cluster_id == cluster)
            plan.actions.push_back(AttributionPatched{.start = e.start, .end = e.end, .session_key = session_key_,
                                                      .from_cluster = cluster, .to_cluster = cluster});
    plan.actions.push_back(LabelConfidenceChanged{.session_key = session_key_, .cluster_id = cluster,
                                                  .from = locked ? LabelConfidence::Locked : LabelConfidence::Pending,
                                                  .to = LabelConfidence::Locked, .cause = ChangeCause::Correction});
    return plan;
}

}  // namespace qv::diarization::wave11
