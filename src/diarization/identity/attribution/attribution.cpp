#include "diarization/identity/attribution/attribution.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/log.h"

namespace qv::diarization::wave11 {
namespace {

struct RunnerUp {
    std::int32_t cluster = 0;
    double overlap = 0.0;
    bool present = false;
};

// The cluster an entry's cluster finally lives in; none when the chain does not end within
// kMaxRedirects lookups (a cycle, or a chain that long).
std::optional<std::int32_t> follow_redirects(const AttributionEntry& owner, std::span<const AttributionEntry> history) {
    if (owner.kind == AttributionEntry::Kind::Direct) return owner.cluster_id;
    std::int32_t id = owner.redirect_to;
    for (int lookup = 1; lookup <= kMaxRedirects; ++lookup) {
        auto it = std::find_if(history.begin(), history.end(), [&](const auto& e) { return e.cluster_id == id; });
        if (it == history.end() || it->kind == AttributionEntry::Kind::Direct) return id;
        if (lookup == kMaxRedirects) return std::nullopt;
        id = it->redirect_to;
    }
    return std::nullopt;
}

}  // namespace

AttributionResult attribute(const AttributionQuery& query, std::span<const AttributionEntry> history) {
    // A NaN bound overlaps nothing (std::max would let it through as the other bound).
    const AttributionEntry* best = nullptr;
    double best_overlap = 0.0;
    RunnerUp runner;
    auto promote_runner = [&](std::int32_t cluster, double overlap) { runner = {cluster, overlap, true}; };
    if (std::isnan(query.start) || std::isnan(query.end)) return std::nullopt;
    for (const auto& e : history) {
        if (std::isnan(e.start) || std::isnan(e.end)) continue;
        const double w = std::max(std::min(query.end, e.end) - std::max(query.start, e.start), 0.0);
        if (w < kMinAttributionOverlap) continue;
        if (!best) {
            best = &e;
            best_overlap = w;
            continue;
        }
        const bool other_cluster = e.cluster_id != best->cluster_id;
        const double diff = w - best_overlap;
        if (diff > kAttributionTie) {
            if (other_cluster && best_overlap >= runner.overlap) promote_runner(best->cluster_id, best_overlap);
            best = &e;
            best_overlap = w;
        } else if (std::abs(diff) <= kAttributionTie) {
            if (e.observed_at > best->observed_at) {
                if (other_cluster && w >= runner.overlap) promote_runner(best->cluster_id, best_overlap);
                best = &e;
                best_overlap = w;
            } else if (other_cluster && w > runner.overlap) {
                promote_runner(e.cluster_id, w);
            }
        } else if (other_cluster && w > runner.overlap) {
            promote_runner(e.cluster_id, w);
        }
    }
    if (!best) return std::nullopt;

    const double margin = best_overlap - runner.overlap;
    if (runner.present && runner.cluster != best->cluster_id && best_overlap > 0.0 && margin <= kCloseMargin)
        log("[wave11-attr] CLOSE winner={} ({:.2f}s) runner_up={} ({:.2f}s) margin={:.2f}s range=[{:.2f},{:.2f}]",
            best->cluster_id, best_overlap, runner.cluster, runner.overlap, margin, query.start, query.end);

    const auto owner = follow_redirects(*best, history);
    if (!owner) return std::nullopt;
    return Owned{.cluster_id = *owner, .observation_confidence = best->confidence, .overlap_seconds = best_overlap};
}

EnqueueOutcome PendingAttributionResolver::enqueue(PendingAttribution item) {
    if (seen_.contains(item.id)) {
        duplicates_.push_back(item.id);
        return EnqueueOutcome::Duplicate;
    }
    if (pending_.size() >= kCapacity) return EnqueueOutcome::Full;
    seen_.insert(item.id);
    pending_.push_back(item);
    return EnqueueOutcome::Accepted;
}

std::vector<ResolverOutcome> PendingAttributionResolver::tick(std::span<const AttributionEntry> history, double now) {
    std::vector<ResolverOutcome> out;
    out.reserve(duplicates_.size() + pending_.size());
    for (std::uint64_t id : duplicates_) out.push_back(Dropped{.reason = Dropped::Reason::AlreadySeen, .id = id});
    duplicates_.clear();
    std::deque<PendingAttribution> kept;
    for (const auto& item : pending_) {
        const double waited = now - item.enqueued_at;
        if (auto owner = attribute({item.start, item.end}, history)) {
            out.push_back(Resolved{.cluster_id = owner->cluster_id, .confidence = owner->observation_confidence,
                                   .waited = waited, .start = item.start, .end = item.end, .id = item.id});
        } else if (waited > kMaxWaitSeconds) {
            out.push_back(Dropped{.reason = Dropped::Reason::TimedOut, .id = item.id});
        } else {
            out.push_back(StillPending{.waited = waited, .id = item.id});
            kept.push_back(item);
        }
    }
    pending_ = std::move(kept);
    return out;
}

}  // namespace qv::diarization::wave11
