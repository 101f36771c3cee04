/*
 * Compares every pair of eligible clusters, sorts the close ones by distance and walks them
 * greedily, closest first. A union-find tracks which clusters earlier steps have already joined,
 * so a pair that is connected through others yields no second merge. Centroids are not recomputed
 * along the way: all distances come from the snapshot as it was passed in.
 */
#include "diarization/identity/state/offline_recluster.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace qv::diarization::wave11 {
namespace {

struct Candidate {
    std::uint64_t min_member_count = 0;
    std::int32_t winner = 0;
    std::int32_t loser = 0;
    float distance = 0.0f;
    float cosine = 0.0f;
};

// Union-find over cluster ids; a union hangs the higher root under the lower.
class Groups {
public:
    explicit Groups(const std::vector<const ClusterSnapshot*>& clusters) {
        for (const auto* c : clusters) parent_.emplace(c->cluster_id, c->cluster_id);
    }
    // Each step points the node at its grandparent and moves there, which shortens the path for
    // later lookups. The id must be one the constructor received, as at() throws otherwise.
    std::int32_t root(std::int32_t id) {
        while (parent_.at(id) != id) id = parent_.at(id) = parent_.at(parent_.at(id));
        return id;
    }
    // Expects two distinct roots. Hanging the higher under the lower makes a group's root its
    // smallest id.
    void join(std::int32_t ra, std::int32_t rb) {
        if (ra > rb) std::swap(ra, rb);
        parent_.at(rb) = ra;
    }
    std::vector<std::int32_t> members_of(std::int32_t r) {
        std::vector<std::int32_t> out;
        // root() may rewrite parent values during this loop but adds or removes no keys, so the
        // iteration stays valid.
        for (const auto& [id, parent] : parent_)   // ascending ids
            if (root(id) == r) out.push_back(id);
        return out;
    }

private:
    std::map<std::int32_t, std::int32_t> parent_;
};

}  // namespace

ReclusterPlan OfflineRecluster::plan(ReclusterSnapshot snapshot, ReclusterTrigger trigger) {
    ReclusterPlan plan;
    std::vector<const ClusterSnapshot*> eligible;
    // The pointers refer into the by-value snapshot, which lives until the call returns; its
    // vector must not be changed meanwhile.
    for (const auto& c : snapshot.clusters)
        if (c.cluster_id != 0 && c.cluster_id != -1 && c.member_count >= kMinMembers) eligible.push_back(&c);
    if (eligible.empty()) return plan;

    const double max_distance = trigger == ReclusterTrigger::Periodic ? kPeriodicMaxDistance : kSessionEndMaxDistance;
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < eligible.size(); ++i)
        for (std::size_t j = i + 1; j < eligible.size(); ++j) {
            const auto& ci = *eligible[i];
            const auto& cj = *eligible[j];
            const bool locked_i = ci.label == LabelConfidence::Locked, locked_j = cj.label == LabelConfidence::Locked;
            // Two locked clusters are not compared, since neither may lose to the other.
            if (locked_i && locked_j) continue;
            const float cosine = similarity(ci.centroid, cj.centroid);
            const float distance = 1.0f - cosine;
            // The limits of 0.10 and 0.18 correspond to cosines of about 0.90 and 0.82. Written as
            // a negation, the test also drops a NaN distance, which would break the ordering the
            // sort needs.
            if (!(distance <= max_distance)) continue;
            std::int32_t winner = std::min(ci.cluster_id, cj.cluster_id);
            // A lock outweighs the lower id: with 2 unlocked and 5 locked, 5 wins.
            if (locked_i != locked_j) winner = locked_i ? ci.cluster_id : cj.cluster_id;
            const std::int32_t loser = winner == ci.cluster_id ? cj.cluster_id : ci.cluster_id;
            candidates.push_back({.min_member_count = std::min(ci.member_count, cj.member_count),
                                  .winner = winner, .loser = loser, .distance = distance, .cosine = cosine});
        }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
        // Winner and loser break distance ties, so the plan does not depend on the snapshot's
        // order. Sorting has to come before the cut below, which keeps the front of the list.
        return std::tie(x.distance, x.winner, x.loser) < std::tie(y.distance, y.winner, y.loser);
    });
    if (trigger == ReclusterTrigger::Periodic && candidates.size() > kPeriodicCandidates)
        candidates.resize(kPeriodicCandidates);

    Groups groups(eligible);
    for (const auto& c : candidates) {
        const std::int32_t rw = groups.root(c.winner), rl = groups.root(c.loser);
        // After 1-2 and 1-3 are taken, 2-3 adds nothing. Each accepted merge joins two groups, so
        // n eligible clusters give at most n-1 merges.
        if (rw == rl) continue;
        groups.join(rw, rl);
        auto survivors = groups.members_of(groups.root(c.winner));
        // Only this candidate's loser is removed, so losers of earlier merges remain listed: 1-2
        // followed by 1-3 gives survivors {1}, then {1, 2}.
        std::erase(survivors, c.loser);
        plan.merges.push_back({.survivors = std::move(survivors), .min_member_count = c.min_member_count,
                               .loser = c.loser, .cosine = c.cosine});
    }
    return plan;
}

}  // namespace qv::diarization::wave11
