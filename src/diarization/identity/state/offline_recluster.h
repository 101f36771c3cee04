// Which clusters are so close in the identity space that they are one speaker, looking at all
// of them at once: an ordered list of proposed merges from a snapshot of the clusters. Pure, so
// it can run on a worker thread; the identity aggregator decides whether to enact it. Periodic
// plans are strict and look at the 8 closest candidates; the session-end plan is looser and
// looks at all. Clusters the user locked are never merged away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "diarization/identity/state/events.h"
#include "diarization/identity/state/identity_space.h"

namespace qv::diarization::wave11 {

struct ClusterSnapshot {
    std::int32_t cluster_id = 0;
    Embedding centroid{};
    std::uint32_t member_count = 0;
    LabelConfidence label = LabelConfidence::Pending;
};

struct ReclusterSnapshot {
    std::vector<ClusterSnapshot> clusters;
};

enum class ReclusterTrigger : std::uint8_t { Periodic = 0, SessionEnd = 1 };

struct ProposedMerge {
    std::vector<std::int32_t> survivors;   // ascending; the first is the cluster to merge into
    std::uint64_t min_member_count = 0;
    std::int32_t loser = 0;
    float cosine = 0.0f;
};

struct ReclusterPlan {
    std::vector<ProposedMerge> merges;   // decision order
};

struct OfflineRecluster {
    static constexpr double kPeriodicMaxDistance = 0.10;
    static constexpr double kSessionEndMaxDistance = 0.18;
    static constexpr std::size_t kPeriodicCandidates = 8;
    static constexpr std::uint32_t kMinMembers = 3;

    static ReclusterPlan plan(ReclusterSnapshot snapshot, ReclusterTrigger trigger);
};

}  // namespace qv::diarization::wave11
