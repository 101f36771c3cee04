/*
 * Keeps a sliding window of token embeddings and condenses the support that ages out of it into
 * one summary per cluster, so a cluster's evidence outlives its tokens. Appending triggers a prune
 * every so many pushes, and pruning folds each evicted Support embedding into its cluster's sum
 * and count. A summary's mean is derived from these two and must be recomputed after they change.
 * Merging clusters re-keys both the live entries and the summaries.
 */
#include "diarization/tokens/token_embedding_archive.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "core/number.h"
#include "core/switches.h"
#include "diarization/diarization_switches.h"

namespace qv::diarization {
namespace {

// Adds summary `s` into `t`; sums of different lengths cannot be added, so the one with more
// embeddings behind it is kept whole.
void archive_absorb(RetiredSupportSummary& t, RetiredSupportSummary&& s) {
    if (t.embedding_sum.empty()) {
        t.embedding_sum = std::move(s.embedding_sum);
        t.count = s.count;
    } else if (s.embedding_sum.empty()) {
        // nothing to add
    } else if (s.embedding_sum.size() == t.embedding_sum.size()) {
        for (std::size_t i = 0; i < s.embedding_sum.size(); ++i) t.embedding_sum[i] += s.embedding_sum[i];
        // Adding sums and counts weights the mean by evidence: summaries of 30 and 10 embeddings
        // contribute three to one.
        t.count = saturating_add(t.count, s.count);
    } else if (s.count > t.count) {
        t.embedding_sum = std::move(s.embedding_sum);
        t.count = s.count;
    }
    // Replaced whenever `s` has a value, even if its embedding sum was the one discarded above.
    if (s.f0) t.f0 = s.f0;
    if (s.profile) t.profile = s.profile;
    t.recompute_mean();
}

}  // namespace

// The first embedding fixes the length. An empty one or one of another length is refused with
// nothing changed. The mean is left stale, so that a caller adding many can recompute it once.
bool RetiredSupportSummary::add_to_sum(std::span<const float> embedding) {
    if (embedding.empty()) return false;
    if (!embedding_sum.empty() && embedding_sum.size() != embedding.size()) return false;
    if (embedding_sum.empty()) embedding_sum.assign(embedding.size(), 0.0f);
    for (std::size_t i = 0; i < embedding.size(); ++i) embedding_sum[i] += embedding[i];
    saturating_increment(count);
    return true;
}

void RetiredSupportSummary::fold_embedding(std::span<const float> embedding) {
    if (add_to_sum(embedding)) recompute_mean();
}

// A plain average, not scaled to unit length: the refit multiplies it by `count`, which gives back
// the sum apart from rounding. With nothing folded in, the mean is empty and the refit skips the
// summary.
void RetiredSupportSummary::recompute_mean() {
    if (count == 0 || embedding_sum.empty()) {
        mean.clear();
        return;
    }
    const float inv = 1.0f / static_cast<float>(count);
    mean.resize(embedding_sum.size());
    for (std::size_t i = 0; i < embedding_sum.size(); ++i) mean[i] = embedding_sum[i] * inv;
}

void TokenEmbeddingArchive::clear() {
    entries.clear();
    segment_f0.clear();
    segment_profiles.clear();
    retired.clear();
    pushes_since_prune = 0;
}

std::uint64_t TokenEmbeddingArchive::append(ArchivedToken token) {
    // Saved first, because the token is moved into the archive on the next line.
    const double end = token.end_secs;
    entries.push_back(std::move(token));
    saturating_increment(pushes_since_prune);
    if (pushes_since_prune < kPruneEvery) return 0;
    // Reset even when the prune then does nothing, so the next attempt comes a full interval
    // later.
    pushes_since_prune = 0;
    // prune_older_than reads the switch itself.
    return std::isfinite(end) ? prune_older_than(kWindowSecs, end) : 0;
}

std::uint64_t TokenEmbeddingArchive::prune_older_than(double window_secs, double now_secs) {
    if (!std::isfinite(now_secs) || !std::isfinite(window_secs) || !(window_secs > 0.0)) return 0;
    if (!switches<DiarizationSwitches>().archive_evict) return 0;
    // With now at 500 and a window of 180 the cutoff is 320; a token ending exactly at 320 goes,
    // one ending at 320.1 stays.
    const double cutoff = now_secs - window_secs;
    // Age alone does not evict a token: one without a finite end time, without a cluster or still
    // Pending stays however old it is.
    auto keep = [&](const ArchivedToken& e) {
        return !std::isfinite(e.end_secs) || e.cluster_id <= 0 || e.end_secs > cutoff ||
               e.authority == IdentityAuthority::Pending;
    };
    // One in-place compaction; each removed Support entry is folded on its way out, and each
    // touched summary's mean is recomputed once at the end.
    std::vector<RetiredSupportSummary*> touched;
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ArchivedToken& e = entries[i];
        if (keep(e)) {
            if (out != i) entries[out] = std::move(e);
            ++out;
            continue;
        }
        // An evicted assign-only token leaves no trace in the summaries, since it was never
        // support.
        if (e.authority != IdentityAuthority::Support || e.embedding.empty()) continue;
        // `touched` keeps pointers into `retired`, so no summary may be erased before the means
        // are recomputed.
        RetiredSupportSummary& summary = retired[e.cluster_id];
        if (summary.add_to_sum(e.embedding) &&
            std::find(touched.begin(), touched.end(), &summary) == touched.end())
            touched.push_back(&summary);
        // The last evicted segment with a value wins; F0 and profile are replaced, not averaged.
        if (auto f0 = segment_f0.find(e.segment_seq); f0 != segment_f0.end()) summary.f0 = f0->second;
        if (auto p = segment_profiles.find(e.segment_seq); p != segment_profiles.end()) summary.profile = p->second;
    }
    for (auto* summary : touched) summary->recompute_mean();
    const std::size_t removed = entries.size() - out;
    entries.resize(out);
    return removed;
}

void TokenEmbeddingArchive::apply_merge_map(std::span<const ClusterMerge> merges) {
    if (merges.empty()) return;
    std::unordered_map<std::int32_t, std::int32_t> to;
    for (const auto& m : merges) to[m.from] = m.to;
    auto mapped = [&](std::int32_t id) {
        auto it = to.find(id);
        return it == to.end() ? id : it->second;
    };
    for (auto& e : entries) e.cluster_id = mapped(e.cluster_id);
    // Emptied first so that every summary is filed afresh under its mapped id. After a merge of 5
    // into 2, the old summaries 2 and 5 both land in `retired[2]` and are combined there.
    auto old = std::exchange(retired, {});
    for (auto& [id, summary] : old) archive_absorb(retired[mapped(id)], std::move(summary));
}

}  // namespace qv::diarization
