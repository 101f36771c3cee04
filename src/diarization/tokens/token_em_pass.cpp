/*
 * Matches every archived segment against the centroids that have support evidence, rewrites the
 * labels and authority of its tokens, and hands the result to the founding and refit steps.
 * EmPassState carries the shared data: references to the store and the archive, the support
 * tallies taken after merging and demotion, and the growing list of relabels. Segment decisions
 * are collected first and applied afterwards, and the centroid embeddings used for matching stay
 * as they are until the closing refit. The order is fixed, because each step reads the ids,
 * authority or counts that the one before it left behind. The audit log observes the matching and
 * does not steer it.
 */
#include "diarization/tokens/token_em_pass.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"
#include "core/number.h"
#include "diarization/streaming/online_clustering.h"
#include "diarization/tokens/token_diarize.h"
#include "diarization/tokens/token_em_steps.h"

namespace qv::diarization::token_diarize {
namespace {

// A vector of the PLDA space's width (EMBEDDING_DIM in plda.h) is a PLDA one and takes its
// own thresholds; keep the two in step.
constexpr std::size_t kEmPldaDim = 128;
// An assign-only segment becomes support only when the embedding agrees at this level (as
// (cos + 1) / 2, so a cosine of 0.8) and at least four voice families agree well with no family
// plainly against.
constexpr float kEmBecomeEmbed = 0.9f;
// Four of the six acoustic families: most of the voice must agree, yet a family or two without a
// score does not block it.
constexpr std::size_t kEmBecomeFamilies = 4;
constexpr float kEmBecomeFamilyGood = 0.8f;
// A support row shapes the centroid, so one plainly wrong family is enough to keep a row out.
constexpr float kEmBecomeFamilyVeto = 0.5f;

// A segment's entries seen together: its mean in its first token's space, its current label
// and whether every token already is support.
struct EmSegmentView {
    // Unit length once em_finish_mean has run, so its dot product with a unit-length centroid is
    // their cosine.
    std::vector<float> mean;
    std::int32_t current = -1;
    bool all_support = true;
    // Stays false for every segment when the pass has no eligibility set.
    bool eligible = false;
};

// Needs at least one position, because the first token sets both the label and the embedding
// length that the mean uses.
EmSegmentView em_segment_view(const EmPassState& pass, std::uint32_t seq, std::span<const std::size_t> positions) {
    const auto& entries = pass.archive.entries;
    EmSegmentView v;
    const ArchivedToken& first = entries[positions.front()];
    v.current = first.cluster_id;
    v.eligible = pass.support_eligible != nullptr && pass.support_eligible->contains(seq);
    const std::size_t dim = first.embedding.size();
    std::uint64_t n = 0;
    for (std::size_t p : positions) {
        const ArchivedToken& e = entries[p];
        // Done before the length check: a token whose embedding has another length is left out of
        // the mean, yet still counts towards whether the whole segment is support.
        v.all_support = v.all_support && e.authority == IdentityAuthority::Support;
        if (e.embedding.size() != dim) continue;
        em_accumulate(v.mean, e.embedding);
        ++n;
    }
    em_finish_mean(v.mean, n);
    return v;
}

// A relabelling waiting to be applied. `positions` only views a vector inside the pass's token
// map, so that map must stay unchanged until the decisions have been carried out.
struct EmSegmentDecision {
    std::uint32_t segment_seq = 0;
    std::int32_t cluster = 0;
    float cosine = 0.0f;
    bool promote = false;
    std::span<const std::size_t> positions;
};

std::string em_bool(bool b) { return b ? "true" : "false"; }

}  // namespace

void em_accumulate(std::vector<float>& sum, std::span<const float> v) {
    if (sum.empty()) sum.assign(v.size(), 0.0f);
    const std::size_t n = std::min(sum.size(), v.size());
    for (std::size_t k = 0; k < n; ++k) sum[k] += v[k];
}

void em_finish_mean(std::vector<float>& sum, std::uint64_t count) {
    // Nothing was added, so the sum is left as it is and the division by zero is avoided.
    if (count == 0) return;
    const float inv = 1.0f / static_cast<float>(count);
    for (float& x : sum) x *= inv;
    normalize_embedding(sum);
}

std::string em_speaker_name(std::int32_t cluster_id) { return fmt::format("Speaker {}", cluster_id); }

// The profile is a pointer into the archive's own map, so the result must not outlive that entry.
// A segment without a profile or F0 leaves the field null or empty.
EmSegmentSignals em_segment_signals(const TokenEmbeddingArchive& archive, std::uint32_t segment_seq) {
    EmSegmentSignals s;
    if (auto p = archive.segment_profiles.find(segment_seq); p != archive.segment_profiles.end()) s.profile = &p->second;
    if (auto f = archive.segment_f0.find(segment_seq); f != archive.segment_f0.end()) s.f0 = f->second;
    return s;
}

std::string em_signal_fields(const EmSegmentSignals& s, std::string_view f0_name) {
    return fmt::format("signals_present={} missing={} {}={} profile={{{}}}", segment_signal_present_count(s.profile),
                       segment_signal_missing_summary(s.profile), f0_name, fixed_text_or_na(s.f0, 3),
                       segment_signal_profile_summary(s.profile));
}

float support_acceptance_threshold(std::size_t dim, std::uint64_t member_count, std::uint32_t segment_seq) {
    return acceptance_threshold(dim == kEmPldaDim, member_count, segment_seq);
}

// Only ever raises the bar: with 128 values a threshold of 0.85 becomes 0.92, while 0.95 stays
// 0.95.
float with_singleton_floor(std::size_t dim, float threshold) {
    return std::fmax(threshold, dim == kEmPldaDim ? 0.92f : 0.7f);
}

// A missing profile or an unknown cluster gives false, so lack of evidence never promotes a
// segment.
bool assign_only_match_can_become_support(std::span<const TokenCentroid> centroids, std::int32_t cluster_id,
                                          const SegmentSignalProfile* profile, float cosine) {
    if (profile == nullptr) return false;
    auto c = std::find_if(centroids.begin(), centroids.end(), [&](const auto& x) { return x.id == cluster_id; });
    if (c == centroids.end()) return false;
    const CategoryScores scores = c->category_scores(fragment_view(*profile), cosine);
    // Written as a negated >= so that a not-a-number result is rejected too; a plain < would let
    // it through. A cosine of 0.7 maps to 0.85 and fails.
    if (!((std::clamp(cosine, -1.0f, 1.0f) + 1.0f) * 0.5f >= kEmBecomeEmbed)) return false;
    std::size_t present = 0;
    std::size_t good = 0;
    for (std::size_t f = 0; f < kAcousticFamilyCount; ++f) {
        const float v = scores.scores[f];
        // A family without a finite score neither helps nor vetoes. Scores of 0.9, 0.85, 0.82,
        // 0.81 and 0.6 with one family missing pass, with five present and four good; turn the 0.6
        // into 0.45 and the veto applies.
        if (!std::isfinite(v)) continue;
        ++present;
        if (v >= kEmBecomeFamilyGood) ++good;
        if (v < kEmBecomeFamilyVeto) return false;
    }
    return present >= kEmBecomeFamilies && good >= kEmBecomeFamilies;
}

EmPassResult run_em_pass_with_support_filter(TokenCentroidStore& store, TokenEmbeddingArchive& archive,
                                             std::uint64_t tick, const std::set<std::uint32_t>* support_eligible,
                                             float merge_threshold, double now_secs) {
    EmPassResult result;
    EmPassState pass{.store = store,
                     .archive = archive,
                     .tick = tick,
                     .support_eligible = support_eligible,
                     .now_secs = now_secs};
    auto& entries = archive.entries;

    // Step 1: near-duplicate centroids are one speaker.
    if (store.centroids.size() >= 2) result.merges = store.consolidate_by_cosine(merge_threshold);
    // Must come before the tallies below, which would otherwise count support under ids that have
    // just been merged away.
    archive.apply_merge_map(result.merges);

    // Step 2: support only from segments the database still calls clean.
    if (support_eligible != nullptr) {
        for (auto& e : entries) {
            if (e.authority != IdentityAuthority::Support || support_eligible->contains(e.segment_seq)) continue;
            // The label survives the demotion if there is one; a token without a cluster goes back
            // to Pending. As this runs before the tally, a cluster whose last Support token is
            // demoted here is no candidate in step 3.
            e.authority = e.cluster_id >= 1 ? IdentityAuthority::AssignOnly : IdentityAuthority::Pending;
        }
    }
    // Makes the tally count segments and not tokens: ten Support tokens of one segment in cluster
    // 3 add one to that cluster's count.
    std::set<std::pair<std::int32_t, std::uint32_t>> support_pairs;
    std::map<std::uint32_t, std::vector<std::size_t>> tokens_by_segment;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ArchivedToken& e = entries[i];
        tokens_by_segment[e.segment_seq].push_back(i);
        if (e.cluster_id < 1 || e.authority != IdentityAuthority::Support) continue;
        pass.support_clusters.insert(e.cluster_id);
        if (support_pairs.insert({e.cluster_id, e.segment_seq}).second)
            saturating_increment(pass.support_segment_count[e.cluster_id]);
    }

    // Step 3: every archived segment against the support centroids.
    const bool audit = identity_signal_audit_enabled();
    // Held back until all segments are judged. A promotion raises its target's support count, so
    // applying it at once would let the singleton floor of later segments depend on their order.
    std::vector<EmSegmentDecision> decisions;
    for (const auto& [seq, positions] : tokens_by_segment) {
        const EmSegmentView view = em_segment_view(pass, seq, positions);
        const TokenCentroid* best = nullptr;
        float cos = 0.0f;
        for (const auto& c : store.centroids) {
            // Embeddings of different lengths belong to different spaces and cannot be compared,
            // and a centroid without current support must not attract segments.
            if (c.embedding.size() != view.mean.size() || !pass.support_clusters.contains(c.id)) continue;
            const float x = embedding_dot(c.embedding, view.mean);
            // A broken (not-a-number) cosine gives way to any other.
            if (best == nullptr || x > cos || (std::isnan(cos) && !std::isnan(x))) {
                best = &c;
                cos = x;
            }
        }
        // Looked up here for the log only; the promotion test below fetches the profile itself, so
        // decisions are the same with the audit on or off.
        const EmSegmentSignals signals = audit ? em_segment_signals(archive, seq) : EmSegmentSignals{};
        auto support_reports = [&] {
            return support_signal_summary(store.centroids, pass.support_clusters, pass.support_segment_count,
                                          view.mean, signals.f0.value_or(std::numeric_limits<float>::quiet_NaN()),
                                          signals.f0.has_value(), signals.profile);
        };
        // No support centroid shares this segment's space, so its labels and authority stay
        // untouched in this step.
        if (best == nullptr) {
            if (audit)
                qv::log("[identity-signal-audit] stage=live_em_reclass seg={} prediction=hold_no_same_space_support "
                        "break_risk=no_support_profile current={} current_support={} support_eligible={} {} "
                        "support_reports={}",
                        seq, view.current, em_bool(view.all_support), em_bool(view.eligible),
                        em_signal_fields(signals, "f0_seg"), support_reports());
            continue;
        }
        // `n` counts the members behind the centroid and sets the threshold, while `k` counts
        // distinct support segments and decides on the floor. Many tokens from a single segment
        // still make a singleton.
        const std::uint64_t n = best->member_count;
        const auto k_at = pass.support_segment_count.find(best->id);
        const std::uint64_t k = k_at == pass.support_segment_count.end() ? 0 : k_at->second;
        const std::size_t dim = view.mean.size();
        float thr = support_acceptance_threshold(dim, n, seq);
        // Only eligible segments face the floor, since an ineligible one can at most receive an
        // assign-only label and never adds support.
        if (view.eligible && k < 2) thr = with_singleton_floor(dim, thr);
        // Carries a cluster label while at least one of its tokens is not Support.
        const bool relabelled = view.current >= 1 && !view.all_support;
        const bool can_become =
            view.eligible && relabelled && view.current == best->id &&
            assign_only_match_can_become_support(store.centroids, view.current,
                                                 em_segment_signals(archive, seq).profile, cos);
        // False for a not-a-number cosine, so such a segment is held.
        const bool clears = cos >= thr;

        if (audit) {
            std::string_view prediction = "hold_below_support_threshold";
            if (clears) {
                if (can_become) prediction = "promote_assign_only_to_support";
                else if (!view.eligible) prediction = "project_assign_only";
                else if (view.current < 1 || view.all_support) prediction = "promote_to_support";
                else prediction = "project_assign_only";
            }
            // Only the first risk that applies is named. With two or more support segments, a
            // cosine of 0.95 against a threshold of 0.92 is 0.03 away and reads near_threshold.
            std::string_view risk = "none_obvious";
            if (clears && k < 2) risk = "singleton_support_profile";
            else if (std::fabs(cos - thr) < 0.04f) risk = "near_threshold";
            else if (!signals.f0) risk = "f0_missing";
            qv::log("[identity-signal-audit] stage=live_em_reclass seg={} prediction={} break_risk={} current={} "
                    "current_support={} support_eligible={} best_cluster={} cos={:.3f} threshold={:.3f} delta={:.3f} "
                    "best_count={} support_rows={} {} support_reports={}",
                    seq, prediction, risk, view.current, em_bool(view.all_support), em_bool(view.eligible), best->id,
                    cos, thr, cos - thr, n, k, em_signal_fields(signals, "f0_seg"), support_reports());
        }
        if (!clears) continue;

        // An eligible segment with an assign-only label is promoted only where it already is; if
        // another cluster fits better it is just projected there. For example, a segment labelled
        // 3 that best matches 5 moves to 5 without becoming support, and a later pass has to find
        // 5 again before it can be promoted. An eligible segment that is unlabelled or wholly
        // support moves to its best cluster as support. An ineligible one can only be projected.
        bool promote = false;
        bool project = false;
        if (view.eligible && relabelled) {
            promote = best->id == view.current && can_become;
            project = best->id != view.current;
        } else if (view.eligible) {
            promote = best->id != view.current;
        } else {
            project = best->id != view.current;
        }
        if (promote || project) decisions.push_back({seq, best->id, cos, promote, positions});
    }

    for (const auto& d : decisions) {
        // Read before the loop below overwrites it, as the relabel reports where the segment came
        // from.
        const std::int32_t old = entries[d.positions.front()].cluster_id;
        for (std::size_t p : d.positions) {
            ArchivedToken& e = entries[p];
            e.cluster_id = d.cluster;
            e.confidence = d.cosine;
            e.label_tick = tick;
            // Authority is raised here but never lowered: a projected token that already is
            // Support keeps that standing under its new label.
            if (d.promote) e.authority = IdentityAuthority::Support;
            else if (e.authority != IdentityAuthority::Support) e.authority = IdentityAuthority::AssignOnly;
        }
        // Only the count needs updating, as a target is picked from support_clusters and so is
        // already in that set.
        if (d.promote && d.cluster >= 1) saturating_increment(pass.support_segment_count[d.cluster]);
        const TokenCentroid* target = store.find(d.cluster);
        pass.reassigns.push_back({target != nullptr && target->label ? *target->label : em_speaker_name(d.cluster),
                                  d.segment_seq, old, d.cluster, d.cosine});
    }

    // Founding runs before the refit because the refit rebuilds the store from the archive's
    // labels and authority, and whatever is not recorded there by then is lost.
    em_found_from_pending(pass);
    em_refit_centroids(store, archive, now_secs);

    // Taken only now because founding can still add relabels; the centroid count likewise has to
    // wait for the refit.
    result.reassigns = std::move(pass.reassigns);
    result.merge_count = result.merges.size();
    result.reassign_count = result.reassigns.size();
    result.centroid_count = store.centroids.size();
    return result;
}

}  // namespace qv::diarization::token_diarize
