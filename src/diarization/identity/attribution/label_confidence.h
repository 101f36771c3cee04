// How sure the identity aggregator is of each cluster's label, from its observations:
//
//   Pending --2nd observation--> Provisional --5+ observations, 2+ sources, ema >= 0.8--> High
//   High --3 observations below 0.5 in a row--> Provisional --same--> Pending
//   Locked (set by a user correction) never moves here.
//
// At most one move per observation; each move comes back as the LabelConfidenceChanged the
// aggregator emits. Used only from the identity aggregator's thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "diarization/identity/state/events.h"

namespace qv::diarization::wave11 {

struct LabelObservation {
    std::vector<SignalSource> sources;
    double at = 0.0;
    std::int32_t cluster_id = 0;
    float confidence = 0.0f;
};

struct ClusterLabelState {
    double changed_at = 0.0;
    std::int32_t cluster_id = 0;
    std::uint32_t observations = 0;
    float ema = 0.0f;
    std::uint8_t source_count = 0;   // distinct sources seen
    std::uint8_t source_mask = 0;    // bit s for SignalSource s
    std::uint8_t low_streak = 0;
    LabelConfidence level = LabelConfidence::Pending;
};

class LabelConfidenceTracker {
public:
    static constexpr float kLowConfidence = 0.5f;
    static constexpr std::uint8_t kDemoteStreak = 3;
    static constexpr std::uint32_t kProvisionalObservations = 2;
    static constexpr std::uint32_t kHighObservations = 5;
    static constexpr std::uint8_t kHighSources = 2;
    static constexpr float kHighEma = 0.8f;

    explicit LabelConfidenceTracker(std::uint64_t session_key) : session_key_(session_key) {}

    std::optional<LabelConfidenceChanged> record_observation(LabelObservation observation);
    // A user correction: the cluster is Locked from `at` on (tracked from now if it was not).
    // Returns the level it had.
    LabelConfidence lock(std::int32_t cluster_id, double at);

    const std::map<std::int32_t, ClusterLabelState>& states() const { return states_; }

private:
    std::uint64_t session_key_;
    std::map<std::int32_t, ClusterLabelState> states_;
};

}  // namespace qv::diarization::wave11
