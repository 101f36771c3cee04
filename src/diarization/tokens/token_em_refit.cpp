// Step 5 of the EM pass, the maximisation: every centroid rebuilt from support evidence alone,
// the archive's Support tokens and the retired summaries of support that aged out. A cluster
// without such evidence does not survive. The rebuilt centroids get their voice profile and F0
// reference back from their support segments.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/number.h"
#include "diarization/tokens/token_diarize.h"
#include "diarization/tokens/token_em_steps.h"

namespace qv::diarization::token_diarize {
namespace {

struct RefitAccumulator {
    std::vector<float> sum;   // the length of the first embedding added
    std::uint64_t n = 0;
    bool started = false;
};

void refit_add(RefitAccumulator& acc, std::span<const float> v, std::uint64_t times) {
    if (!acc.started) {
        acc.sum.assign(v.size(), 0.0f);
        acc.started = true;
    }
    const std::size_t n = std::min(acc.sum.size(), v.size());
    const auto w = static_cast<float>(times);
    for (std::size_t k = 0; k < n; ++k) acc.sum[k] += v[k] * w;
    acc.n = saturating_add(acc.n, times);
}

bool refit_is_live_support(const ArchivedToken& e) {
    return e.cluster_id >= 1 && e.authority == IdentityAuthority::Support;
}

// How fast a centroid's F0 reference follows a new support segment: quickly while the cluster is
// young, barely once 50 support tokens stand behind it.
float refit_f0_alpha(std::uint64_t member_count) {
    if (member_count < 10) return 0.3f;
    if (member_count >= 50) return 0.05f;
    return 0.3f + ((static_cast<float>(member_count) - 10.0f) / -40.0f) * 0.25f;
}

}  // namespace

void em_refit_centroids(TokenCentroidStore& store, const TokenEmbeddingArchive& archive, double now_secs) {
    // Ascending id: the order of the rebuilt store breaks its ties, so runs repeat exactly.
    std::map<std::int32_t, RefitAccumulator> acc;
    for (const auto& e : archive.entries)
        if (refit_is_live_support(e)) refit_add(acc[e.cluster_id], e.embedding, 1);
    // A retired mean stands for `count` embeddings; adding it once with that weight is adding it
    // `count` times.
    for (const auto& [id, summary] : archive.retired)
        if (summary.count >= 1 && !summary.mean.empty()) refit_add(acc[id], summary.mean, summary.count);

    std::map<std::int32_t, std::pair<double, std::optional<std::string>>> old;
    for (auto& c : store.centroids) old.try_emplace(c.id, c.first_seen, std::move(c.label));
    store.centroids.clear();

    for (auto& [id, a] : acc) {
        TokenCentroid c;
        c.id = id;
        c.embedding = std::move(a.sum);
        const auto n = static_cast<float>(a.n);
        for (float& x : c.embedding) x /= n;
        normalize_embedding(c.embedding);
        c.member_count = a.n;
        const auto before = old.find(id);
        c.first_seen = before != old.end() ? before->second.first : now_secs;
        c.last_seen = now_secs;
        if (before != old.end()) c.label = before->second.second;
        store.centroids.push_back(std::move(c));
    }
    // Ids only grow, even past clusters the refit dropped.
    const std::int64_t next = store.centroids.empty() ? 1 : std::int64_t{store.centroids.back().id} + 1;
    if (next > std::int64_t{store.next_id}) store.next_id = static_cast<std::uint32_t>(next);

    // Profiles, then F0: each support segment once per cluster; a retired summary only for a
    // cluster whose live support is gone.
    std::set<std::int32_t> live;
    std::set<std::pair<std::int32_t, std::uint32_t>> seen;
    for (const auto& e : archive.entries) {
        if (!refit_is_live_support(e)) continue;
        live.insert(e.cluster_id);
        if (!seen.insert({e.cluster_id, e.segment_seq}).second) continue;
        if (auto p = archive.segment_profiles.find(e.segment_seq); p != archive.segment_profiles.end())
            store.apply_fragment_profile(e.cluster_id, fragment_view(p->second));
    }
    for (const auto& [id, summary] : archive.retired)
        if (!live.contains(id) && summary.profile) store.apply_fragment_profile(id, fragment_view(*summary.profile));

    auto fold_f0 = [&](std::int32_t id, float v) {
        TokenCentroid* c = store.find(id);
        if (c == nullptr || !std::isfinite(v)) return;
        if (c->f0_count > 0 && std::isfinite(c->f0)) {
            const float alpha = refit_f0_alpha(c->member_count);
            c->f0 = (1.0f - alpha) * c->f0 + alpha * v;
        } else {
            c->f0 = v;
        }
        saturating_increment(c->f0_count);
    };
    seen.clear();
    for (const auto& e : archive.entries) {
        if (!refit_is_live_support(e) || !seen.insert({e.cluster_id, e.segment_seq}).second) continue;
        if (auto f = archive.segment_f0.find(e.segment_seq); f != archive.segment_f0.end()) fold_f0(e.cluster_id, f->second);
    }
    for (const auto& [id, summary] : archive.retired)
        if (!live.contains(id) && summary.f0) fold_f0(id, *summary.f0);
}

}  // namespace qv::diarization::token_diarize
