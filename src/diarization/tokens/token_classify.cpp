#include "diarization/tokens/token_classify.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/log.h"
#include "core/switches.h"
#include "core/text.h"
#include "diarization/diarization_switches.h"
#include "diarization/streaming/online_clustering.h"
#include "diarization/tokens/token_diarize.h"

namespace qv::diarization::token_diarize {
namespace {

// Hysteresis: the previous segment's cluster keeps the segment at this cosine even when another
// centroid tops the votes, so one noisy segment does not flip a running turn.
constexpr float kClassifyKeepPrevPlda = 0.7f;
// wav2vec2 cosines run lower than PLDA ones for the same voice, so its bar sits lower.
constexpr float kClassifyKeepPrevW2v = 0.45f;
// Below this share of signals agreeing on the top centroid the segment stays pending.
constexpr float kClassifyMinAgreement = 0.75f;
// Pair-cosine tenth percentile under which a segment sounds like two voices.
constexpr float kClassifyCohesionFloor = 0.65f;
// The halved check needs this many wav2vec2 entries; both checks need this many usable ones,
// as fewer tokens say nothing about a second voice.
constexpr std::size_t kClassifyHalvedMinEntries = 8;
constexpr std::size_t kClassifyMinValid = 4;

// The sum and count of one space's embeddings over the token positions: the space's dimension
// is that of its first non-empty embedding, and embeddings of another length are left out.
struct ClassifyPool {
    std::vector<float> sum;
    std::uint64_t count = 0;
};

ClassifyPool classify_pool(std::span<const std::vector<float>> list, std::size_t positions) {
    ClassifyPool pool;
    const std::size_t n = std::min(list.size(), positions);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& e = list[i];
        if (e.empty()) continue;
        if (pool.count == 0) pool.sum.assign(e.size(), 0.0f);
        if (e.size() != pool.sum.size()) continue;
        for (std::size_t k = 0; k < e.size(); ++k) pool.sum[k] += e[k];
        ++pool.count;
    }
    return pool;
}

const std::vector<float>* classify_entry(std::span<const std::vector<float>> list, std::size_t i) {
    return i < list.size() && !list[i].empty() ? &list[i] : nullptr;
}

// Ranks not-a-number below everything so it never tops a comparison.
float classify_rank(float v) { return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v; }

struct ClassifyDecision {
    bool assign = false;
    std::int32_t cluster = -1;
    float score = 0.0f;
};

std::string classify_optional_cos(const std::optional<ClusterScore>& s) {
    return s ? fmt::format("Some({})", fixed_text(s->score, 3)) : std::string("None");
}

// Diagnostic only: whether the segment's two halves land on the same cluster.
void classify_halved_check(const CommittedSegment& seg, std::span<const std::vector<float>> w2v,
                           const std::vector<float>& pooled, const TokenCentroidStore& store) {
    if (w2v.size() < kClassifyHalvedMinEntries) return;
    std::vector<std::span<const float>> valid;
    for (const auto& e : w2v)
        if (e.size() == pooled.size()) valid.emplace_back(e);
    if (valid.size() < kClassifyMinValid) {
        qv::log("[token-diar-halved] seg={} SKIP-TOO-FEW-VALID valid={} tokens={}", seg.segment_seq, valid.size(),
                seg.tokens.size());
        return;
    }
    const std::size_t mid = valid.size() / 2;
    const auto left = pool_refs_normalize(std::span(valid).first(mid), pooled.size());
    const auto right = pool_refs_normalize(std::span(valid).subspan(mid), pooled.size());
    // A half without a cluster (an empty store) keeps id 0 and is told apart by `found`.
    ClusterScore l, r;
    bool l_found = false;
    bool r_found = false;
    if (const auto c = left ? store.classify(*left) : std::nullopt) {
        l = c->best;
        l_found = true;
    }
    if (const auto c = right ? store.classify(*right) : std::nullopt) {
        r = c->best;
        r_found = true;
    }
    if (!l_found && r_found) {
        qv::log("[token-diar-halved] seg={} valid_mid={}/{} L(empty_store) R(c={} cos={:.3f})", seg.segment_seq, mid,
                valid.size(), r.id, r.score);
    } else if (l_found && !r_found) {
        qv::log("[token-diar-halved] seg={} valid_mid={}/{} L(c={} cos={:.3f}) R(empty_store)", seg.segment_seq, mid,
                valid.size(), l.id, l.score);
    } else if (l_found && r_found) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float cross_to_r = store.cosine_to(r.id, *left).value_or(nan);
        const float cross_to_l = store.cosine_to(l.id, *right).value_or(nan);
        const float spread = l.id == r.id ? std::fabs(l.score - r.score) : nan;
        qv::log("[token-diar-halved] seg={} valid_mid={}/{} (tokens={}) L(c={} cos={:.3f} cross_to_R={}) R(c={} "
                "cos={:.3f} cross_to_L={}) spread_same={}",
                seg.segment_seq, mid, valid.size(), seg.tokens.size(), l.id, l.score, fixed_text(cross_to_r, 3), r.id,
                r.score, fixed_text(cross_to_l, 3), fixed_text(spread, 3));
    }
}

// Whether the segment holds two voices: the tenth percentile of its token pair cosines.
bool classify_mixed(const CommittedSegment& seg, std::span<const std::vector<float>> w2v,
                    const std::vector<float>& pooled) {
    std::vector<const std::vector<float>*> valid;
    for (const auto& e : w2v)
        if (e.size() == pooled.size()) valid.push_back(&e);
    if (valid.size() < kClassifyMinValid) return false;
    std::vector<float> pairs;
    pairs.reserve(valid.size() * (valid.size() - 1) / 2);
    for (std::size_t i = 0; i < valid.size(); ++i)
        for (std::size_t j = i + 1; j < valid.size(); ++j) pairs.push_back(embedding_dot(*valid[i], *valid[j]));
    const auto at = static_cast<std::size_t>(std::floor(static_cast<double>(pairs.size() - 1) * 0.1));
    // Not-a-number ranks lowest, which keeps the order strict.
    std::nth_element(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(at), pairs.end(),
                     [](float a, float b) { return classify_rank(a) < classify_rank(b); });
    const float p10 = pairs[at];
    const bool mixed = p10 < kClassifyCohesionFloor;
    qv::log("[token-diar-cohesion] seg={} valid={} p10={:.3f} threshold={:.2f} mixed={}", seg.segment_seq,
            valid.size(), p10, kClassifyCohesionFloor, mixed);
    return mixed;
}

// Votes every centroid for the pooled embedding (into `reports`, in store order) and decides:
// the previous cluster by hysteresis, else the top centroid when its score clears the
// acceptance threshold with its signals agreeing, else pending. `f0` is set only while the F0
// vote is active.
ClassifyDecision classify_decide(const CommittedSegment& seg, const TokenCentroidStore& store,
                                 const std::vector<float>& pooled, bool plda, std::optional<float> f0,
                                 std::vector<ClusterReport>& reports) {
    if (store.centroids.empty()) {
        qv::log("[token-diar-vote] seg={} PENDING empty-store cohort-required dim={} t={:.2f}", seg.segment_seq,
                pooled.size(), seg.tokens.empty() ? 0.0 : seg.tokens.front().start);
        return {};
    }
    // Each signal's top centroid: the cosine's (a later centroid wins ties) and the F0 gate's
    // (the earlier one does).
    const std::size_t n = store.centroids.size();
    std::vector<float> cosines(n);
    std::size_t cos_top = 0;
    std::size_t f0_top = 0;
    reports.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const TokenCentroid& c = store.centroids[i];
        const float cos = c.embedding.size() == pooled.size() ? embedding_dot(c.embedding, pooled) : 0.0f;
        cosines[i] = cos;
        ClusterReport& r = reports[i];
        r.cluster_id = c.id;
        r.votes.push_back({std::fmax(cos, 0.0f), SignalKind::Wav2vec2Cosine});
        if (f0) {
            const bool gated = std::isfinite(*f0) && std::isfinite(c.f0);
            r.votes.push_back({gated ? f0_gate_weight(*f0, c.f0) : 1.0f, SignalKind::F0Gate});
        }
        if (i > 0 && classify_rank(cos) >= classify_rank(cosines[cos_top])) cos_top = i;
        if (f0 && i > 0 && classify_rank(r.votes[1].value) > classify_rank(reports[f0_top].votes[1].value))
            f0_top = i;
    }
    const float active = f0 ? 2.0f : 1.0f;
    std::size_t top = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ClusterReport& r = reports[i];
        r.agg = 1.0f;
        for (const auto& v : r.votes) r.agg *= v.value;
        const int agreeing = (cos_top == i ? 1 : 0) + (f0 && f0_top == i ? 1 : 0);
        r.agreement = static_cast<float>(agreeing) / active;
        if (i > 0 && classify_rank(r.agg) >= classify_rank(reports[top].agg)) top = i;
    }
    const ClusterReport& best = reports[top];

    const TokenCentroid* prev =
        seg.prev_cluster && *seg.prev_cluster != best.cluster_id ? store.find(*seg.prev_cluster) : nullptr;
    if (prev != nullptr && prev->embedding.size() == pooled.size()) {
        const float cos_prev = embedding_dot(prev->embedding, pooled);
        if (cos_prev >= (plda ? kClassifyKeepPrevPlda : kClassifyKeepPrevW2v)) {
            qv::log("[hysteresis] kept prev={} (cos={:.3f}, best={} agg={:.3f} agreement={:.2f})", prev->id,
                    cos_prev, best.cluster_id, best.agg, best.agreement);
            return {true, prev->id, cos_prev};
        }
    }
    const float threshold = acceptance_threshold(plda, store.centroids[top].member_count, seg.segment_seq);
    if (!(best.agg >= threshold)) {
        qv::log("[token-diar-vote] seg={} PENDING top={} agg={:.3f} threshold={:.2f} agreement={:.2f}",
                seg.segment_seq, best.cluster_id, best.agg, threshold, best.agreement);
        return {false, -1, best.agg};
    }
    if (!(best.agreement >= kClassifyMinAgreement)) {
        qv::log("[token-diar-vote] seg={} DISPUTED top={} agg={:.3f} agreement={:.2f} votes={} (→ pending)",
                seg.segment_seq, best.cluster_id, best.agg, best.agreement, vote_summary(best.votes));
        return {false, -1, best.agg};
    }
    qv::log("[token-diar-vote] seg={} WIN cluster={} agg={:.3f} agreement={:.2f} votes={}", seg.segment_seq,
            best.cluster_id, best.agg, best.agreement, vote_summary(best.votes));
    return {true, best.cluster_id, best.agg};
}

// Segment end: the last token's end (its start when that is not a positive number), raised by
// any later aligned end.
double classify_duration(const CommittedSegment& seg) {
    if (seg.tokens.empty()) return 0.0;
    const auto& last = seg.tokens.back();
    const double first_start = seg.tokens.front().start;
    double end = std::isfinite(last.end) && last.end > 0.0 ? last.end : last.start;
    for (double a : seg.aligned_ends)
        if (std::isfinite(a) && a > first_start) end = std::max(end, a);
    return std::max(end - first_start, 0.0);
}

// The token's end for the archive: the aligned end, else its own, whichever first lies after
// its start; the start when neither does.
double classify_archive_end(const CommittedSegment& seg, std::size_t i) {
    const auto& t = seg.tokens[i];
    if (i < seg.aligned_ends.size() && std::isfinite(seg.aligned_ends[i]) && seg.aligned_ends[i] > t.start)
        return seg.aligned_ends[i];
    if (std::isfinite(t.end) && t.end > t.start) return t.end;
    return t.start;
}

}  // namespace

std::optional<std::vector<float>> pool_refs_normalize(std::span<const std::span<const float>> refs,
                                                      std::size_t dim) {
    if (refs.empty() || dim == 0) return std::nullopt;
    std::vector<float> out(dim, 0.0f);
    for (const auto& r : refs) {
        if (r.size() != dim) continue;
        for (std::size_t k = 0; k < dim; ++k) out[k] += r[k];
    }
    const auto n = static_cast<float>(refs.size());
    for (float& x : out) x /= n;
    normalize_embedding(out);
    return out;
}

TokenDiarizeResult classify_committed_tokens(const CommittedSegment& seg, TokenCentroidStore& store,
                                             TokenEmbeddingArchive& archive) {
    const std::size_t n_tokens = seg.tokens.size();
    const auto& on = switches<DiarizationSwitches>();
    const bool f0_vote_on = on.fusion_f0;
    const bool cohesion_on = on.fusion_cohesion;

    std::optional<float> f0 = seg.segment_f0;
    if (!f0 && seg.profile != nullptr && std::isfinite(seg.profile->f0_mean) && seg.profile->f0_mean > 0.0f)
        f0 = seg.profile->f0_mean;
    const bool f0_active = f0_vote_on && f0.has_value();

    TokenDiarizeResult result;
    result.token_clusters.assign(n_tokens, -1);
    result.token_scores.assign(n_tokens, 0.0f);
    const double duration = classify_duration(seg);

    ClassifyPool plda_pool = classify_pool(seg.plda_embeddings, n_tokens);
    ClassifyPool w2v_pool = classify_pool(seg.w2v_embeddings, n_tokens);
    const bool plda = on.cluster_emb_plda && plda_pool.count > 0;
    ClassifyPool& chosen = plda ? plda_pool : w2v_pool;
    const std::span<const std::vector<float>> space = plda ? seg.plda_embeddings : seg.w2v_embeddings;
    result.space_is_plda = plda;

    ClassifyDecision decision;
    if (chosen.count > 0) {
        std::vector<float> pooled = std::move(chosen.sum);
        const float inv = 1.0f / static_cast<float>(chosen.count);
        for (float& x : pooled) x *= inv;
        normalize_embedding(pooled);

        if (const auto raw = store.classify(pooled)) {
            result.raw_best = raw->best;
            result.raw_second = raw->runner_up;
        }

        std::vector<ClusterReport> reports;
        decision = classify_decide(seg, store, pooled, plda, f0_active ? f0 : std::nullopt, reports);

        if (identity_signal_audit_enabled()) {
            const LiveClassifyAudit audit{.segment_seq = seg.segment_seq,
                                          .assigned = decision.assign,
                                          .space_is_plda = plda,
                                          .duration_s = duration,
                                          .pool = chosen.count,
                                          .prev_cluster = seg.prev_cluster,
                                          .raw_best = result.raw_best,
                                          .raw_second = result.raw_second,
                                          .reports = reports,
                                          .f0_vote_enabled = f0_vote_on,
                                          .segment_f0 = f0,
                                          .f0_active = f0_active,
                                          .profile = seg.profile};
            qv::log_line(live_classify_audit_line(store, audit));
        }

        if (decision.assign) {
            const IdentityAuthority authority =
                decision.cluster >= 1 ? IdentityAuthority::AssignOnly : IdentityAuthority::Pending;
            // The strongest raw competitor of the chosen cluster.
            const std::optional<ClusterScore> second =
                result.raw_best && result.raw_best->id == decision.cluster ? result.raw_second : result.raw_best;
            qv::log("[identity-authority] seg={} cluster={} {}: projected label only, centroid update deferred to "
                    "support ledger (dur={:.2f}s pool={} cos={:.3f} second={})",
                    seg.segment_seq, decision.cluster, to_string(authority), duration, chosen.count, decision.score,
                    classify_optional_cos(second));
            result.assigned_count = 1;
            result.authority = authority;
            if (decision.cluster > 0) result.dominant_cluster = decision.cluster;
        } else {
            result.pending_count = 1;
            result.authority = IdentityAuthority::Pending;
        }
        std::fill(result.token_clusters.begin(), result.token_clusters.end(), decision.assign ? decision.cluster : -1);
        std::fill(result.token_scores.begin(), result.token_scores.end(), decision.score);
        result.pooled_embedding = std::move(pooled);
    }

    // The archive keeps the segment's profile and F0 even without evidence to decide on.
    if (seg.profile != nullptr && seg.profile->n_frames_aggregated != 0) {
        archive.segment_profiles[seg.segment_seq] = *seg.profile;
        if (std::isfinite(seg.profile->f0_mean) && seg.profile->f0_mean > 0.0f)
            archive.segment_f0[seg.segment_seq] = seg.profile->f0_mean;
    }
    if (f0 && std::isfinite(*f0) && *f0 > 0.0f) archive.segment_f0[seg.segment_seq] = *f0;
    for (std::size_t i = 0; i < n_tokens; ++i) {
        const std::vector<float>* e = classify_entry(space, i);
        if (e == nullptr) continue;
        archive.append({.embedding = *e,
                        .token_index = i,
                        .start_secs = seg.tokens[i].start,
                        .end_secs = classify_archive_end(seg, i),
                        .label_tick = seg.tick,
                        .segment_seq = seg.segment_seq,
                        .cluster_id = result.token_clusters[i],
                        .confidence = result.token_scores[i],
                        .authority = result.authority});
    }

    if (result.pooled_embedding) {
        const auto w2v = seg.w2v_embeddings.first(std::min(seg.w2v_embeddings.size(), n_tokens));
        classify_halved_check(seg, w2v, *result.pooled_embedding, store);
        if (cohesion_on) result.mixed = classify_mixed(seg, w2v, *result.pooled_embedding);
    }
    return result;
}

}  // namespace qv::diarization::token_diarize
