// A user's correction (a name given to a cluster) as the ordered actions that label the
// cluster, re-confirm its history and lock it. Runs on a snapshot of the diarization state,
// which learns of a cluster only once the aggregator thread folded its commit: a correction a
// moment after the commit can still find the cluster unknown.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diarization/identity/state/diarization_state.h"
#include "diarization/identity/state/events.h"

namespace qv::diarization::wave11 {

struct UserCorrection {
    std::string label;
    double at = 0.0;
    std::uint64_t session_key = 0;
    std::int32_t cluster_id = 0;
};

inline constexpr std::string_view kCorrectionRationale =
    "apply actions in order: Labeled, then AttributionPatched[], then LabelConfidenceChanged \u2192 Locked";

struct CorrectionPlan {
    std::vector<CorrectionEvent> actions;
    std::string rationale;
};

struct CorrectionError {
    enum class Kind : std::uint8_t { UnknownCluster, EmptyLabel, SessionMismatch, BudgetExceeded, ClusterLocked };
    Kind kind = Kind::UnknownCluster;
    std::uint64_t would_patch = 0;   // BudgetExceeded
    std::string previous_label;      // ClusterLocked: always empty, the state keeps no labels
};

class CorrectionPropagator {
public:
    static constexpr std::uint64_t kMaxPatches = 10000;

    explicit CorrectionPropagator(std::uint64_t session_key) : session_key_(session_key) {}

    std::variant<CorrectionPlan, CorrectionError> propagate(UserCorrection correction, const DiarizationState& state,
                                                            std::span<const AttributionEntry> history) const;

private:
    std::uint64_t session_key_;
};

}  // namespace qv::diarization::wave11
