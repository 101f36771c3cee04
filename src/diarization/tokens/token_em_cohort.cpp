// Step 4 of the EM pass: clusters founded from pending evidence. Pending tokens are gathered per
// segment into candidates. A clean candidate founds the first support cluster of its space
// (bootstrap); a second one waits for repeated evidence. Pending candidates that agree with a
// seed close in time form a cohort, which joins a well-supported cluster as assign-only
// evidence, or founds a new cluster when it is distinct from every support cluster
// (retro-spawn).
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/number.h"
#include "diarization/streaming/online_clustering.h"
#include "diarization/tokens/centroid_op_report.h"
#include "diarization/tokens/token_diarize.h"
#include "diarization/tokens/token_em_steps.h"

namespace qv::diarization::token_diarize {
namespace {

// A vector of the PLDA space's width (EMBEDDING_DIM in plda.h) is a PLDA one and takes its own
// limits; keep the two in step.
constexpr std::size_t kCohortPldaDim = 128;
// Shorter pending audio in one segment is too little to found or join anything.
constexpr double kCohortMinCandidateSecs = 0.30;
// A candidate joins the seed's cohort at this cosine, this close in time and inside this span.
constexpr float kCohortJoinCos = 0.7f;
// A new voice shows up as pieces close together; further apart, pieces that sound alike are more
// likely two people.
constexpr double kCohortMaxGapSecs = 8.0;
// Seed and candidate stay within one stretch of talk; wider and a long pending segment could pull
// in pieces from well outside the seed's turn.
constexpr double kCohortMaxSpanSecs = 18.0;
// One segment alone is no repeated evidence of a new voice.
constexpr std::size_t kCohortMinSize = 2;
// With less speech in all the mean embedding is too noisy to found a speaker on.
constexpr double kCohortMinAudioSecs = 0.75;
// A cohort attaches to a cluster with at least two support segments below these caps; a
// cohort this close to such a cluster is no new speaker.
constexpr float kCohortAttachCapPlda = 0.72f;
// The other spaces' cosines run lower than PLDA's for the same voice, so their caps sit lower.
constexpr float kCohortAttachCapOther = 0.54f;
// A little under the attach caps: a cohort between the two is neither attached nor new, and waits.
constexpr float kCohortDistinctPlda = 0.68f;
constexpr float kCohortDistinctOther = 0.5f;
// With fewer support rows a cluster's centroid is one segment's voice, too narrow to judge against.
constexpr std::uint64_t kCohortWellSupported = 2;

struct PendingSpanCandidate {
    std::vector<std::size_t> positions;   // its valid pending tokens, in archive order
    std::vector<float> embedding;         // their mean, unit length
    std::uint32_t segment_seq = 0;
    double start_secs = 0.0;
    double end_secs = 0.0;
    double duration_secs = 0.0;
};

float cohort_distinct(std::size_t dim) { return dim == kCohortPldaDim ? kCohortDistinctPlda : kCohortDistinctOther; }

// "[(3, 0.812), (5, 0.300)]".
template <class Id>
std::string cohort_cos_list(const std::vector<std::pair<Id, float>>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += fmt::format("{}({}, {})", i == 0 ? "" : ", ", items[i].first, fixed_text(items[i].second, 3));
    return out + "]";
}

std::vector<PendingSpanCandidate> cohort_candidates(const EmPassState& pass, bool audit) {
    const auto& entries = pass.archive.entries;
    std::map<std::pair<std::uint32_t, std::size_t>, std::vector<std::size_t>> groups;
    std::size_t pending = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ArchivedToken& e = entries[i];
        if (e.cluster_id > 0 || e.authority != IdentityAuthority::Pending || e.embedding.empty()) continue;
        if (pass.support_eligible != nullptr && !pass.support_eligible->contains(e.segment_seq)) continue;
        groups[{e.segment_seq, e.embedding.size()}].push_back(i);
        ++pending;
    }
    if (audit)
        qv::log("[retro-spawn-probe] tick={} pending_count={} existing_centroids={} support_centroids={}", pass.tick,
                pending, pass.store.centroids.size(), pass.support_clusters.size());

    std::vector<PendingSpanCandidate> out;
    for (const auto& [key, positions] : groups) {
        PendingSpanCandidate c;
        c.segment_seq = key.first;
        c.start_secs = std::numeric_limits<double>::infinity();
        c.end_secs = -std::numeric_limits<double>::infinity();
        double summed = 0.0;
        for (std::size_t p : positions) {
            const ArchivedToken& e = entries[p];
            if (!std::isfinite(e.start_secs) || !std::isfinite(e.end_secs) || !(e.start_secs < e.end_secs)) continue;
            c.positions.push_back(p);
            c.start_secs = std::min(c.start_secs, e.start_secs);
            c.end_secs = std::max(c.end_secs, e.end_secs);
            summed += e.end_secs - e.start_secs;
        }
        if (c.positions.empty()) {
            if (audit)
                qv::log("[retro-spawn-probe]   REJECT segment_seq={} no valid-duration pending tokens", c.segment_seq);
            continue;
        }
        c.duration_secs = std::min(summed, std::max(0.0, c.end_secs - c.start_secs));
        if (c.duration_secs < kCohortMinCandidateSecs) {
            if (audit)
                qv::log("[retro-spawn-probe]   REJECT segment_seq={} candidate_duration={:.3f}s < {:.2f}s",
                        c.segment_seq, c.duration_secs, kCohortMinCandidateSecs);
            continue;
        }
        for (std::size_t p : c.positions) em_accumulate(c.embedding, entries[p].embedding);
        em_finish_mean(c.embedding, c.positions.size());
        out.push_back(std::move(c));
    }
    return out;
}

// The support centroid of the embedding's space closest to it; the earliest wins ties.
const TokenCentroid* cohort_best_support(const EmPassState& pass, std::span<const float> embedding, float& cos) {
    const TokenCentroid* best = nullptr;
    for (const auto& c : pass.store.centroids) {
        if (c.embedding.size() != embedding.size() || !pass.support_clusters.contains(c.id)) continue;
        const float x = embedding_dot(c.embedding, embedding);
        if (best == nullptr || x > cos || (std::isnan(cos) && !std::isnan(x))) {
            best = &c;
            cos = x;
        }
    }
    return best;
}

std::uint64_t cohort_support_rows(const EmPassState& pass, std::int32_t id) {
    const auto it = pass.support_segment_count.find(id);
    return it == pass.support_segment_count.end() ? 0 : it->second;
}

// Relabels the candidate's tokens and records the segment's reassignment.
void cohort_label(EmPassState& pass, const PendingSpanCandidate& c, std::int32_t cluster, float confidence,
                  IdentityAuthority authority) {
    auto& entries = pass.archive.entries;
    const std::int32_t previous = entries[c.positions.front()].cluster_id;
    for (std::size_t p : c.positions) {
        ArchivedToken& e = entries[p];
        e.cluster_id = cluster;
        e.confidence = confidence;
        e.authority = authority;
        e.label_tick = pass.tick;
    }
    pass.reassigns.push_back({em_speaker_name(cluster), c.segment_seq, previous, cluster, confidence});
}

void cohort_trace(std::string_view op_type, std::int32_t cluster, std::uint64_t members, std::string reason) {
    report_centroid_op({.op_type = std::string(op_type),
                        .cluster_id = cluster,
                        .count_after = members,
                        .group_size = members,
                        .reason = std::move(reason)});
}

// The first support cluster of a space comes from one clean segment; later clean segments wait
// for repeated evidence (the retro-spawn) instead of founding more.
void cohort_bootstrap(EmPassState& pass, std::vector<PendingSpanCandidate>& cands, std::vector<bool>& used) {
    for (std::size_t i = 0; i < cands.size(); ++i) {
        const PendingSpanCandidate& c = cands[i];
        if (used[i] || !pass.support_eligible->contains(c.segment_seq)) continue;
        const std::size_t dim = c.embedding.size();
        const auto n_same = static_cast<std::size_t>(
            std::count_if(pass.store.centroids.begin(), pass.store.centroids.end(), [&](const TokenCentroid& x) {
                return x.embedding.size() == dim && pass.support_clusters.contains(x.id);
            }));
        if (n_same == 0) {
            const std::int32_t id = pass.store.spawn(c.embedding, pass.now_secs);
            pass.support_clusters.insert(id);
            qv::log("[support-bootstrap] new cluster {} from clean support seq={} ({:.2f}s, EM tick={})", id,
                    c.segment_seq, c.duration_secs, pass.tick);
            cohort_trace("spawn_support_bootstrap", id, 1,
                         fmt::format("support bootstrap from clean segment {} at tick {}", c.segment_seq, pass.tick));
            cohort_label(pass, c, id, 1.0f, IdentityAuthority::Support);
            // One segment, one support row, however many tokens it has.
            pass.support_segment_count[id] = 1;
            qv::log("[support-bootstrap] {} seq={} -> cluster={} cos={:.3f}", "spawn_support_bootstrap", c.segment_seq,
                    id, 1.0f);
            used[i] = true;
            continue;
        }
        float cos = 0.0f;
        const TokenCentroid* best = cohort_best_support(pass, c.embedding, cos);
        const std::uint64_t k = cohort_support_rows(pass, best->id);
        float assign = support_acceptance_threshold(dim, best->member_count, c.segment_seq);
        if (k < kCohortWellSupported) assign = with_singleton_floor(dim, assign);
        if (cos >= assign) {
            qv::log("[support-bootstrap] HOLD seq={} singleton_existing_match cluster={} cos={:.3f} (waiting for "
                    "repeated clean evidence)",
                    c.segment_seq, best->id, cos);
        } else if (k < kCohortWellSupported || !(cos >= cohort_distinct(dim))) {
            qv::log("[support-bootstrap] HOLD seq={} singleton_without_cohort existing_support={} (waiting for "
                    "repeated clean evidence)",
                    c.segment_seq, n_same);
        } else {
            qv::log("[support-bootstrap] HOLD seq={} best_cluster={} cos={:.3f} between distinct and assign thresholds",
                    c.segment_seq, best->id, cos);
        }
    }
}

// Seconds between two time spans; 0 when they overlap.
double cohort_gap(const PendingSpanCandidate& seed, const PendingSpanCandidate& other) {
    if (other.start_secs > seed.end_secs) return other.start_secs - seed.end_secs;
    if (other.end_secs < seed.start_secs) return seed.start_secs - other.end_secs;
    return 0.0;
}

void cohort_audit_seed(const EmPassState& pass, const PendingSpanCandidate& seed,
                       const std::vector<PendingSpanCandidate>& cands, const std::vector<std::size_t>& group,
                       double total, std::span<const float> mean,
                       const std::vector<std::pair<std::uint32_t, float>>& pair_cosines) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    std::string seqs;
    for (std::size_t m : group) {
        lo = std::min(lo, cands[m].start_secs);
        hi = std::max(hi, cands[m].end_secs);
        seqs += fmt::format("{}{}", seqs.empty() ? "" : ",", cands[m].segment_seq);
    }
    const double span = std::max(0.0, hi - lo);
    const std::string_view risk = span > kCohortMaxSpanSecs     ? "wide_span"
                                  : total < kCohortMinAudioSecs ? "short_duration"
                                                                : "needs_support_contrast";
    const EmSegmentSignals signals = em_segment_signals(pass.archive, seed.segment_seq);
    qv::log("[identity-signal-audit] stage=retro_cohort_seed seed_seq={} "
            "prediction=attach_to_support_if_group_mean_clears_threshold_else_spawn_if_distinct_else_hold "
            "break_risk={} group_seqs={} rows={} duration={:.2f}s span={:.2f}s {} support_reports={} pair_cosines={}",
            seed.segment_seq, risk, seqs, group.size(), total, span, em_signal_fields(signals, "f0_seed"),
            support_signal_summary(pass.store.centroids, pass.support_clusters, pass.support_segment_count, mean,
                                   signals.f0.value_or(std::numeric_limits<float>::quiet_NaN()),
                                   signals.f0.has_value(), signals.profile),
            cohort_cos_list(pair_cosines));
}

void cohort_retro_spawn(EmPassState& pass, const std::vector<PendingSpanCandidate>& cands, std::vector<bool>& used,
                        bool audit) {
    for (std::size_t s = 0; s < cands.size(); ++s) {
        if (used[s]) continue;
        const PendingSpanCandidate& seed = cands[s];
        const std::size_t dim = seed.embedding.size();

        std::vector<std::size_t> group{s};
        std::vector<std::pair<std::uint32_t, float>> pair_cosines;
        for (std::size_t j = 0; j < cands.size(); ++j) {
            const PendingSpanCandidate& o = cands[j];
            if (j == s || used[j] || o.embedding.size() != dim) continue;
            const float cos = embedding_dot(o.embedding, seed.embedding);
            pair_cosines.emplace_back(o.segment_seq, cos);
            const double span = std::max(seed.end_secs, o.end_secs) - std::min(seed.start_secs, o.start_secs);
            if (cos >= kCohortJoinCos && cohort_gap(seed, o) <= kCohortMaxGapSecs && span <= kCohortMaxSpanSecs)
                group.push_back(j);
        }
        if (audit) {
            std::vector<std::pair<std::int32_t, float>> vs_centroids;
            for (const auto& c : pass.store.centroids)
                if (c.embedding.size() == dim && pass.support_clusters.contains(c.id))
                    vs_centroids.emplace_back(c.id, embedding_dot(c.embedding, seed.embedding));
            qv::log("[retro-spawn-probe]   seed_seq={} t={:.1f}-{:.1f} vs_centroids={} pair_cosines={} passed_intra={}",
                    seed.segment_seq, seed.start_secs, seed.end_secs, cohort_cos_list(vs_centroids),
                    cohort_cos_list(pair_cosines), group.size());
        }
        if (group.size() < kCohortMinSize) {
            if (audit)
                qv::log("[retro-spawn-probe]   REJECT min_segment_group_size: {} < {}", group.size(), kCohortMinSize);
            continue;
        }
        double total = 0.0;
        for (std::size_t m : group) total += cands[m].duration_secs;
        if (total < kCohortMinAudioSecs) {
            qv::log("[retro-spawn] skipped: group of {} segment candidates has only {:.3f}s audio (< {:.2f}s floor)",
                    group.size(), total, kCohortMinAudioSecs);
            continue;
        }
        std::vector<float> mean;
        for (std::size_t m : group) em_accumulate(mean, cands[m].embedding);
        em_finish_mean(mean, group.size());
        if (audit) cohort_audit_seed(pass, seed, cands, group, total, mean, pair_cosines);

        std::string seqs;
        for (std::size_t m : group) seqs += fmt::format("{}{}", seqs.empty() ? "" : ",", cands[m].segment_seq);

        // Close to a cluster that several segments support: the same speaker, but only as a
        // label until the segments earn support one by one.
        float cos = 0.0f;
        const TokenCentroid* best = cohort_best_support(pass, mean, cos);
        const std::uint64_t k = best != nullptr ? cohort_support_rows(pass, best->id) : 0;
        if (k >= kCohortWellSupported) {
            const float cap = dim == kCohortPldaDim ? kCohortAttachCapPlda : kCohortAttachCapOther;
            const float threshold = std::fmin(cap, support_acceptance_threshold(dim, k, seed.segment_seq));
            if (cos >= threshold) {
                qv::log("[support-bootstrap] cohort_attach_assign_only cluster={} rows={} duration={:.2f}s cos={:.3f} "
                        "threshold={:.3f} seqs={}",
                        best->id, group.size(), total, cos, threshold, seqs);
                const std::int32_t id = best->id;
                for (std::size_t m : group) {
                    cohort_label(pass, cands[m], id, cos, IdentityAuthority::AssignOnly);
                    used[m] = true;
                }
                continue;
            }
        }

        // Too close to any support cluster to be somebody new.
        std::vector<std::pair<std::int32_t, float>> seen;
        bool blocked = false;
        for (const auto& c : pass.store.centroids) {
            if (c.embedding.size() != dim || !pass.support_clusters.contains(c.id)) continue;
            const float x = embedding_dot(c.embedding, mean);
            seen.emplace_back(c.id, x);
            const std::uint64_t rows = cohort_support_rows(pass, c.id);
            const float block =
                rows >= kCohortWellSupported
                    ? cohort_distinct(dim)
                    : with_singleton_floor(dim, support_acceptance_threshold(dim, rows, seed.segment_seq));
            if (x >= block) {
                qv::log("[retro-spawn-probe]   REJECT distinctness: group mean vs same-space support centroids = {} "
                        "(any >= {:.2f} blocks; dim={})",
                        cohort_cos_list(seen), cohort_distinct(dim), dim);
                blocked = true;
                break;
            }
        }
        if (blocked) continue;

        const std::int32_t id = pass.store.spawn(mean, pass.now_secs);
        qv::log("[retro-spawn] new cluster {} from {} pending segment candidates ({:.2f}s, EM tick={})", id,
                group.size(), total, pass.tick);
        cohort_trace("spawn_retro", id, group.size(),
                     fmt::format("retro-spawn from {} pending segment candidates at tick {}", group.size(), pass.tick));
        // Support from now on, but the cluster counts as a support cluster only from the refit.
        for (std::size_t m : group) {
            cohort_label(pass, cands[m], id, 1.0f, IdentityAuthority::Support);
            used[m] = true;
        }
    }
}

}  // namespace

void em_found_from_pending(EmPassState& pass) {
    const bool audit = identity_signal_audit_enabled();
    std::vector<PendingSpanCandidate> cands = cohort_candidates(pass, audit);
    std::vector<bool> used(cands.size(), false);
    if (pass.support_eligible != nullptr) cohort_bootstrap(pass, cands, used);
    cohort_retro_spawn(pass, cands, used, audit);
}

}  // namespace qv::diarization::token_diarize
