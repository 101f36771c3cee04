/*
 * Matches embeddings to a list of centroids by dot product, adds centroids, and merges those that
 * agree. evaluate_spawn_or_stay only decides and moves the rejection counter; after a Spawn answer
 * the caller still has to call spawn. apply_fragment_profile feeds the running statistics that
 * category_scores turns into family scores, and consolidate_with_categories has each centroid of a
 * pair score the other. Both consolidations run through store_consolidate and remove list entries,
 * so positions and pointers obtained earlier no longer hold, and callers must follow the returned
 * id map.
 */
#include "diarization/tokens/token_centroid_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/number.h"
#include "diarization/streaming/online_clustering.h"

namespace qv::diarization {
namespace {

// NaN stands for a missing score or a pair that may not merge. Since every ordered comparison with
// NaN is false, the direction in which a test is written decides whether NaN passes it.
constexpr float kStoreNaN = std::numeric_limits<float>::quiet_NaN();
// Starting value for maximum searches, so that a negative first score can still win.
constexpr float kStoreMinusInf = -std::numeric_limits<float>::infinity();
// Held groups before the third forces a new cluster.
constexpr std::uint64_t kStoreRejectionsToSpawn = 3;
// Below this F0 weight a centroid is no candidate; from this one a near miss is corroborated.
// 0.3 is a pitch about 40 Hz from the centroid's: too far for the same voice, however close the
// embedding.
constexpr float kStoreF0Veto = 0.3f;
// 0.7 is within about 25 Hz: near enough for the pitch to back an embedding just short of the bar.
constexpr float kStoreF0Corroborates = 0.7f;
// How far short of the bar the pitch may make up; wider and pitch alone starts choosing between
// voices of similar height.
constexpr float kStoreCorroborateBand = 0.05f;

std::size_t store_slot(ProfileSlot s) { return static_cast<std::size_t>(s); }

// 1 up to z 1.5, 0 from z 3, linear between; NaN stays NaN.
float store_z_score(float z) {
    // z 2.25 gives 1 - 0.75 / 1.5 = 0.5. NaN fails both tests and travels through the subtraction.
    if (z <= 1.5f) return 1.0f;
    if (z >= 3.0f) return 0.0f;
    return 1.0f - (z - 1.5f) / 1.5f;
}

// Minimum (or mean) of the slots' scores that are not missing; NaN when all are.
float store_family_min(const std::array<float, kProfileSlotCount>& s, std::initializer_list<ProfileSlot> slots) {
    float out = kStoreNaN;
    for (auto k : slots) {
        const float v = s[store_slot(k)];
        if (!std::isnan(v) && (std::isnan(out) || v < out)) out = v;
    }
    return out;
}

// Missing slots leave the divisor as well as the sum: 1.0 and 0.5 with a third slot missing give
// 0.75, so absence does not count as disagreement.
float store_family_mean(const std::array<float, kProfileSlotCount>& s, std::initializer_list<ProfileSlot> slots) {
    float sum = 0.0f;
    int n = 0;
    for (auto k : slots) {
        const float v = s[store_slot(k)];
        if (std::isnan(v)) continue;
        sum += v;
        ++n;
    }
    return n == 0 ? kStoreNaN : sum / static_cast<float>(n);
}

// The centroid's own running means as a fragment, a slot present once it has two samples.
FragmentProfile store_own_profile(const TokenCentroid& c) {
    // The same two-sample bar as in category_scores, so comparing two centroids uses a measure
    // only when both have at least two samples of it.
    FragmentProfile f;
    for (std::size_t k = 0; k < kProfileSlotCount; ++k)
        if (c.profile[k].count >= 2) f.values[k] = c.profile[k].mean;
    return f;
}

// Index of the surviving centroid of the pair (i before j): more members, then the earlier
// first sighting, then the earlier place in the store.
std::size_t store_survivor(const std::vector<TokenCentroid>& cs, std::size_t i, std::size_t j) {
    const auto& a = cs[i];
    const auto& b = cs[j];
    if (b.member_count > a.member_count) return j;
    if (b.member_count == a.member_count && b.first_seen < a.first_seen) return j;
    return i;
}

struct StoreMerged {
    std::size_t survivor;   // its place after the removal
    std::size_t loser;      // the place it was removed from
};

// Merges centroid j into i or i into j (whichever survives), removing the loser.
StoreMerged store_merge(std::vector<TokenCentroid>& cs, std::size_t i, std::size_t j, bool merge_profiles,
                        MergeMap& map) {
    // The survivor is chosen while both positions are still valid. With i = 1, j = 4 and 4
    // surviving, erasing 1 moves the survivor to 3, which is what s_now holds. The loser is moved
    // out first because its data is still needed below.
    const std::size_t s_at = store_survivor(cs, i, j);
    const std::size_t l_at = s_at == i ? j : i;
    TokenCentroid loser = std::move(cs[l_at]);
    cs.erase(cs.begin() + static_cast<std::ptrdiff_t>(l_at));
    const std::size_t s_now = s_at > l_at ? s_at - 1 : s_at;
    TokenCentroid& s = cs[s_now];
    // Recorded by id, since positions shift with each removal.
    map.push_back({loser.id, s.id});

    const std::uint64_t total = saturating_add(s.member_count, loser.member_count);
    // The embedding is a mean weighted by members: counts 3 and 1 with values 0.8 and 0.4 give
    // (2.4 + 0.4) / 4 = 0.7. The counts are read before member_count is overwritten.
    const auto ns = static_cast<float>(s.member_count);
    const auto nl = static_cast<float>(loser.member_count);
    const auto nt = static_cast<float>(total);
    // Both score functions turn down pairs of unequal length, so for them this is the full length
    // of either embedding.
    const std::size_t dim = std::min(s.embedding.size(), loser.embedding.size());
    for (std::size_t k = 0; k < dim; ++k) s.embedding[k] = (s.embedding[k] * ns + loser.embedding[k] * nl) / nt;
    // The mean of two different unit vectors is shorter than 1. Later rounds read the dot product
    // as a cosine, so the length has to be restored before the survivor is scored again.
    normalize_embedding(s.embedding);
    s.member_count = total;
    s.last_seen = std::max(s.last_seen, loser.last_seen);
    s.var = (s.var + loser.var) * 0.5f;

    if (merge_profiles) {
        for (std::size_t k = 0; k < kProfileSlotCount; ++k) {
            FeatureStat& ps = s.profile[k];
            const FeatureStat& pl = loser.profile[k];
            if (pl.count == 0) continue;
            if (ps.count == 0) {
                ps = pl;
                continue;
            }
            const auto cs_f = static_cast<float>(ps.count);
            const auto cl_f = static_cast<float>(pl.count);
            const float n = cs_f + cl_f;
            // Combines two Welford states without the samples. Values 1 and 3 (mean 2, m2 2)
            // joined with 5 (mean 5, m2 0) have d = 3, so m2 becomes 2 + 0 + (1 * 2 / 3) * 9 = 8
            // and the mean 3, as if all three had been folded in singly. d needs the old survivor
            // mean, so it is taken before ps.mean changes.
            const float d = pl.mean - ps.mean;
            const float mean = (pl.mean * cl_f + ps.mean * cs_f) / n;
            ps.m2 = ps.m2 + pl.m2 + (cl_f * cs_f / n) * (d * d);
            ps.mean = mean;
            ps.count = saturating_add(ps.count, pl.count);
        }
    }
    // A label the survivor already has wins. Its id, f0 and f0_count also stay as they were.
    if (!s.label && loser.label) s.label = std::move(loser.label);
    return {s_now, l_at};
}

// The greedy pair merge of both consolidations: merge the pair of highest score (the earlier
// pair on ties) until no pair qualifies. `score(i, j)` is NaN for a pair that does not qualify.
// A merge changes only the survivor, so only its pairs are scored again; `merged` lets the
// caller update what it keeps per centroid before that.
template <class Score, class Merged>
MergeMap store_consolidate(std::vector<TokenCentroid>& cs, bool merge_profiles, Score&& score, Merged&& merged) {
    MergeMap map;
    std::size_t n = cs.size();
    if (n < 2) return map;
    // Only the half above the diagonal is used, so score is called with i below j throughout.
    // Keeping the scores avoids comparing every pair again after each merge.
    std::vector<float> pairs(n * n, kStoreNaN);   // [i * n + j], i < j
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) pairs[i * n + j] = score(i, j);
    while (n >= 2) {
        std::optional<std::pair<std::size_t, std::size_t>> pick;
        float best = kStoreMinusInf;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                const float v = pairs[i * n + j];
                // The strict comparison keeps the earlier pair on equal scores, and NaN pairs are
                // passed over.
                if (std::isnan(v) || (pick && !(v > best))) continue;
                pick = {i, j};
                best = v;
            }
        }
        if (!pick) break;
        const StoreMerged m = store_merge(cs, pick->first, pick->second, merge_profiles, map);
        // Runs after the removal and before any new scoring: a score function that reads data
        // parallel to cs would otherwise pair a centroid with its neighbour's data.
        merged(m);
        // Copies the old scores without the loser's row and column. With n = 4 and loser 1, the
        // old pair (2, 3) lands at (1, 2), matching the positions in cs after the erase.
        std::vector<float> next((n - 1) * (n - 1), kStoreNaN);
        for (std::size_t i = 0, ni = 0; i < n; ++i) {
            if (i == m.loser) continue;
            for (std::size_t j = i + 1, nj = ni + 1; j < n; ++j) {
                if (j == m.loser) continue;
                next[ni * (n - 1) + nj] = pairs[i * n + j];
                ++nj;
            }
            ++ni;
        }
        pairs = std::move(next);
        --n;
        // The copied scores of the survivor describe it before the merge, so each is replaced,
        // possibly by NaN if the pair no longer qualifies.
        for (std::size_t k = 0; k < n; ++k) {
            if (k == m.survivor) continue;
            const std::size_t i = std::min(k, m.survivor);
            const std::size_t j = std::max(k, m.survivor);
            pairs[i * n + j] = score(i, j);
        }
    }
    return map;
}

// The lowest family score that is not missing; NaN when every family is. speaker_id is never
// missing, so a NaN cosine surfaces here and fails every bound.
float store_lowest(const CategoryScores& c) {
    // The infinity is not returned: speaker_id either ends the loop with NaN or brings the value
    // down to its own score.
    float low = std::numeric_limits<float>::infinity();
    for (std::size_t f = 0; f < kCategoryFamilyCount; ++f) {
        const float v = c.scores[f];
        if (f == static_cast<std::size_t>(CategoryFamily::SpeakerId) && std::isnan(v)) return kStoreNaN;
        if (!std::isnan(v)) low = std::min(low, v);
    }
    return low;
}

// Relies on the acoustic families standing before speaker_id in CategoryFamily.
std::size_t store_acoustic_present(const CategoryScores& c) {
    std::size_t n = 0;
    for (std::size_t f = 0; f < kAcousticFamilyCount; ++f) n += std::isnan(c.scores[f]) ? 0 : 1;
    return n;
}

// present includes speaker_id, so each direction needs at least two acoustic families besides the
// cosine. All families share one bar, and speaker_id is the cosine mapped to 0..1: a min_score of
// 0.8 asks for a cosine of at least 0.6.
bool store_pair_qualifies(const CategoryScores& a, const CategoryScores& b, float min_score) {
    if (a.present < 3 || b.present < 3) return false;
    if (store_acoustic_present(a) < 2 || store_acoustic_present(b) < 2) return false;
    // Written so that a NaN lowest score (a broken cosine) fails.
    return store_lowest(a) >= min_score && store_lowest(b) >= min_score;
}

std::string store_debug_float(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same float.
    // Whole numbers then come without a point, so 1 is completed to "1.0" below.
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    std::string out = ec == std::errc() ? std::string(buf, end) : std::string();
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

}  // namespace

std::string_view to_string(SpawnDecisionKind kind) {
    return kind == SpawnDecisionKind::StrongAccept ? "StrongAccept" : "CorroborateAccept";
}

std::string_view to_string(SignalKind kind) {
    switch (kind) {
        case SignalKind::Wav2vec2Cosine: return "Wav2vec2Cosine";
        case SignalKind::F0Gate: return "F0Gate";
        case SignalKind::WeSpeakerPlda: return "WeSpeakerPlda";
        case SignalKind::OverlapModulator: return "OverlapModulator";
        case SignalKind::ChangePointPrior: return "ChangePointPrior";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

std::string to_string(const SpawnDecision& decision) {
    if (const auto* stay = std::get_if<StayWith>(&decision))
        return fmt::format("StayWith {{ cluster_id: {}, cosine: {}, kind: {} }}", stay->cluster_id,
                           store_debug_float(stay->cosine), to_string(stay->kind));
    if (const auto* hold = std::get_if<HoldPending>(&decision))
        return fmt::format("HoldPending {{ fallback_cluster_id: {}, fallback_cosine: {}, pending_rejections: {} }}",
                           hold->fallback_cluster_id ? fmt::format("Some({})", *hold->fallback_cluster_id) : "None",
                           store_debug_float(hold->fallback_cosine), hold->pending_rejections);
    return "Spawn";
}

void normalize_embedding(std::span<float> v) {
    float sq = 0.0f;
    for (float x : v) sq += x * x;
    // Negated so that a NaN sum also returns and leaves the vector as it was. The bound is on the
    // squared length and corresponds to a length of 1e-4; an empty vector stops here too.
    if (!(sq > 1e-8f)) return;
    const float inv = 1.0f / std::sqrt(sq);
    for (float& x : v) x *= inv;
}

float f0_gate_weight(float f0_hz, float centroid_f0) {
    // 25 Hz apart gives 25 / 35, about 0.71, enough to corroborate; 40 Hz apart gives 10 / 35,
    // about 0.29, which vetoes.
    const float d = std::fabs(f0_hz - centroid_f0);
    if (d < 15.0f) return 1.0f;
    if (d >= 50.0f) return 0.0f;
    return std::clamp((50.0f - d) / 35.0f, 0.0f, 1.0f);
}

CategoryScores TokenCentroid::category_scores(const FragmentProfile& fragment, float cosine) const {
    std::array<float, kProfileSlotCount> s;
    for (std::size_t k = 0; k < kProfileSlotCount; ++k) {
        s[k] = kStoreNaN;
        const auto& v = fragment.values[k];
        const FeatureStat& st = profile[k];
        // The count test also protects the division by count - 1 below, which would be by zero for
        // a single sample.
        if (!v || !std::isfinite(*v) || st.count < 2) continue;
        // Sample deviation from Welford's sum: count 5 and m2 400 give sqrt(400 / 4) = 10. For
        // F0Mean with mean 120, a fragment at 140 then has z = 2 and scores about 0.67.
        const float sd = std::sqrt(st.m2 / static_cast<float>(st.count - 1));
        // fmax: a NaN spread (rounding left m2 below zero) falls back to the floor.
        const float z = std::fabs(*v - st.mean) / std::fmax(sd, kProfileZFloors[k]);
        s[k] = store_z_score(z);
    }
    using P = ProfileSlot;
    CategoryScores out;
    // Must follow the order of CategoryFamily. Formants and phonation take their worst slot, so
    // one clear mismatch is enough to sink the family, while voicing and spectral average theirs.
    // The last entry maps the cosine to 0..1, with the clamp absorbing rounding just beyond 1.
    out.scores = {
        s[store_slot(P::F0Mean)],
        store_family_min(s, {P::FormantF1, P::FormantF2, P::FormantF3}),
        store_family_min(s, {P::JitterPct, P::ShimmerPct, P::HnrDb}),
        store_family_mean(s, {P::SpeakingRateLocal, P::VoicedFraction, P::VadPosterior}),
        s[store_slot(P::RmsMean)],
        store_family_mean(s, {P::SpectralCentroid, P::SpectralRolloff}),
        (std::clamp(cosine, -1.0f, 1.0f) + 1.0f) * 0.5f,
    };
    out.present = 1;   // speaker_id
    for (std::size_t f = 0; f < kAcousticFamilyCount; ++f) out.present += std::isnan(out.scores[f]) ? 0 : 1;
    return out;
}

void TokenCentroidStore::clear() {
    centroids.clear();
    // Ids start over at 1, so an id kept from before the reset may come to name a different
    // cluster.
    pending_rejections = 0;
    next_id = 1;
}

// The pointer lasts only until the list changes: spawn may reallocate it and a merge erases from
// it.
const TokenCentroid* TokenCentroidStore::find(std::int32_t id) const {
    auto it = std::find_if(centroids.begin(), centroids.end(), [&](const auto& c) { return c.id == id; });
    return it == centroids.end() ? nullptr : &*it;
}

TokenCentroid* TokenCentroidStore::find(std::int32_t id) {
    // Casting const away is allowed because this overload runs on a non-const store.
    return const_cast<TokenCentroid*>(std::as_const(*this).find(id));
}

std::optional<Classification> TokenCentroidStore::classify(std::span<const float> embedding) const {
    std::optional<ClusterScore> best, second;
    float best_score = kStoreMinusInf;
    float second_score = kStoreMinusInf;
    for (const auto& c : centroids) {
        if (c.embedding.size() != embedding.size()) continue;
        const float score = embedding_dot(c.embedding, embedding);
        // A new best pushes the old one down to runner-up: scores 0.5, 0.8, 0.7 end with 0.8 and
        // 0.7. A score equal to the best can only become runner-up, and NaN becomes neither.
        if (score > best_score) {
            second = best;
            second_score = best_score;
            best = ClusterScore{c.id, score};
            best_score = score;
        } else if (score > second_score) {
            second = ClusterScore{c.id, score};
            second_score = score;
        }
    }
    if (!best) return std::nullopt;
    return Classification{*best, second};
}

std::optional<float> TokenCentroidStore::cosine_to(std::int32_t cluster_id, std::span<const float> embedding) const {
    const TokenCentroid* c = find(cluster_id);
    if (c == nullptr || c->embedding.size() != embedding.size()) return std::nullopt;
    return embedding_dot(c->embedding, embedding);
}

SpawnDecision TokenCentroidStore::evaluate_spawn_or_stay(std::span<const float> embedding, bool f0_present,
                                                         float f0_hz, float accept_threshold) {
    std::optional<ClusterScore> fallback, strong, corroborated;
    float fallback_cos = kStoreMinusInf;
    for (const auto& c : centroids) {
        if (c.embedding.size() != embedding.size()) continue;
        const float cos = embedding_dot(c.embedding, embedding);
        // Without a finite F0 on both sides the weight is 1, so pitch cannot veto and a near miss
        // is accepted on the embedding alone. A freshly spawned centroid is in this state, as its
        // f0 is NaN.
        const bool gated = f0_present && std::isfinite(f0_hz) && std::isfinite(c.f0);
        const float weight = gated ? f0_gate_weight(f0_hz, c.f0) : 1.0f;
        // Taken before the veto, so a held group may name as fallback a cluster that pitch ruled
        // out.
        if (cos > fallback_cos) {
            fallback = ClusterScore{c.id, cos};
            fallback_cos = cos;
        }
        if (weight < kStoreF0Veto) continue;
        // With a threshold of 0.75, a cosine of 0.72 is accepted at weight 0.8 but not at 0.5,
        // while 0.76 is accepted at both. Vetoed centroids never get here, so a closer one does
        // not block a farther one whose pitch fits.
        if (cos >= accept_threshold) {
            if (!strong || cos > strong->score) strong = ClusterScore{c.id, cos};
        } else if (cos >= accept_threshold - kStoreCorroborateBand && weight >= kStoreF0Corroborates) {
            if (!corroborated || cos > corroborated->score) corroborated = ClusterScore{c.id, cos};
        }
    }
    if (strong) {
        pending_rejections = 0;
        return StayWith{strong->id, strong->score, SpawnDecisionKind::StrongAccept};
    }
    if (corroborated) {
        pending_rejections = 0;
        return StayWith{corroborated->id, corroborated->score, SpawnDecisionKind::CorroborateAccept};
    }
    // Two refusals in a row are held with counts 1 and 2; the next returns Spawn and starts again
    // at 0. An empty store takes this path too, so its first cluster also needs three calls, the
    // first two without a fallback id.
    saturating_increment(pending_rejections);
    if (pending_rejections >= kStoreRejectionsToSpawn) {
        pending_rejections = 0;
        return Spawn{};
    }
    HoldPending hold{.pending_rejections = pending_rejections};
    if (fallback) {
        hold.fallback_cluster_id = fallback->id;
        hold.fallback_cosine = fallback->score;
    }
    return hold;
}

std::int32_t TokenCentroidStore::spawn(std::span<const float> embedding, double time_s) {
    const auto id = static_cast<std::int32_t>(next_id);
    ++next_id;   // wraps
    // The profile starts empty, so category_scores finds no acoustic family until measures have
    // been folded in at least twice.
    TokenCentroid c;
    c.id = id;
    c.embedding.assign(embedding.begin(), embedding.end());
    normalize_embedding(c.embedding);
    c.member_count = 1;
    c.first_seen = time_s;
    c.last_seen = time_s;
    centroids.push_back(std::move(c));
    return id;
}

void TokenCentroidStore::apply_fragment_profile(std::int32_t cluster_id, const FragmentProfile& fragment) {
    TokenCentroid* c = find(cluster_id);
    if (c == nullptr) return;
    for (std::size_t k = 0; k < kProfileSlotCount; ++k) {
        const auto& v = fragment.values[k];
        if (!v || !std::isfinite(*v)) continue;
        FeatureStat& st = c->profile[k];
        // Counted first because the new mean divides by it. m2 multiplies the deviation from the
        // old mean by that from the new one: 100, 110, 120 give means 100, 105, 110 and m2 0, 50,
        // 200, a sample variance of 100.
        saturating_increment(st.count);
        const float delta = *v - st.mean;
        st.mean += delta / static_cast<float>(st.count);
        st.m2 += delta * (*v - st.mean);
    }
}

MergeMap TokenCentroidStore::consolidate_with_categories(float min_category_score) {
    // Parallel to centroids by position and kept so by the merged callback. It spares rebuilding
    // both profiles for each pair scored.
    std::vector<FragmentProfile> own;
    for (const auto& c : centroids) own.push_back(store_own_profile(c));
    auto score = [&](std::size_t i, std::size_t j) {
        const TokenCentroid& a = centroids[i];
        const TokenCentroid& b = centroids[j];
        if (a.embedding.size() != b.embedding.size()) return kStoreNaN;
        const float cos = embedding_dot(a.embedding, b.embedding);
        // Each side is measured against the other's own spread, so the two results can differ: a
        // centroid with a wide spread may accept a mean that a narrow one rejects. Both must
        // qualify, and the weaker direction ranks the pair.
        const CategoryScores sa = a.category_scores(own[j], cos);
        const CategoryScores sb = b.category_scores(own[i], cos);
        if (!store_pair_qualifies(sa, sb, min_category_score)) return kStoreNaN;
        return std::min(store_lowest(sa), store_lowest(sb));
    };
    auto merged = [&](const StoreMerged& m) {
        // The erase comes first because m.survivor is a position after the removal. The survivor's
        // profile is then rebuilt, as the merge changed its means and may have lifted a slot to
        // two samples.
        own.erase(own.begin() + static_cast<std::ptrdiff_t>(m.loser));
        own[m.survivor] = store_own_profile(centroids[m.survivor]);
    };
    return store_consolidate(centroids, true, score, merged);
}

MergeMap TokenCentroidStore::consolidate_by_cosine(float threshold) {
    auto score = [&](std::size_t i, std::size_t j) {
        const TokenCentroid& a = centroids[i];
        const TokenCentroid& b = centroids[j];
        if (a.embedding.size() != b.embedding.size()) return kStoreNaN;
        const float cos = embedding_dot(a.embedding, b.embedding);
        // A NaN cosine fails the comparison and so marks the pair as not mergeable.
        return cos >= threshold ? cos : kStoreNaN;
    };
    // Scoring reads only the centroids themselves, so there is nothing to update between merges.
    return store_consolidate(centroids, false, score, [](const StoreMerged&) {});
}

}  // namespace qv::diarization
