/*
 * Decides where a committed block may be cut into rows and which speaker each resulting child
 * gets. Candidates from the three detector lists pass a verdict or score test, then become cut
 * times or, for row-bound co-occurrence hits, token indices. For a child, the token embeddings are
 * pooled into one vector, classified against the session's centroids and turned into a tier
 * relative to a reference speaker. An assigned child becomes the last speaker, which later
 * children are measured against, so children must be handled in order.
 */
#include "diarization/live/row_split_identity.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/log.h"
#include "diarization/live/live_speaker_identity.h"
#include "diarization/spans/mid_segment_split.h"
#include "diarization/spans/span_boundary_tokens.h"

namespace qv::diarization {
namespace {

namespace mss = mid_segment_split;
namespace sbt = span_boundary_tokens;
using transcription::TokenTiming;

// A verdict overrules the score in both directions; the score decides only when no verdict exists.
// Verdicts are keyed by rounded milliseconds, so a candidate at 12.3456 s looks up key 12346. A
// non-finite time has no usable key and falls through to the score.
bool rsi_verdict_passes(const std::map<std::int64_t, BoundaryVerdict>& verdicts, const LiveBoundaryCandidate& c) {
    const double ms = c.time * 1000.0;
    if (std::isfinite(ms)) {
        if (auto it = verdicts.find(std::llround(ms)); it != verdicts.end()) return it->second.accepted;
    }
    return c.score >= kCandidateMinScore;
}

// The co-occurrence cut of this block at a token, when an anchor or strong audio backs it.
std::optional<std::size_t> rsi_cooccurrence_index(std::span<const TokenTiming> tokens, const LiveBoundaryCandidate& c,
                                                  std::uint32_t base_sequence) {
    // The hit must belong to this row, and its index must leave a token on each side: in a block
    // of 5 tokens, 1 to 4 qualify. Testing for less than 1 first also keeps a negative index from
    // turning huge in the unsigned cast.
    if (c.row_sequence != static_cast<std::int32_t>(base_sequence) || c.token_index < 1 ||
        static_cast<std::size_t>(c.token_index) >= tokens.size())
        return std::nullopt;
    const auto index = sbt::normalize_split_index(tokens, static_cast<std::size_t>(c.token_index));
    if (!index) return std::nullopt;
    // Used only in the rejection log line; it does not affect the decision.
    const bool speaker_backed = std::ranges::any_of(
        c.families, [](const std::string& f) { return f == "plda_cos_drop" || f == "wespeaker_cos_drop"; });
    std::vector<CooccurrenceSignalHit> hits;
    for (const auto& f : c.families) hits.push_back({.name = f});
    const bool strong = mss::cooccurrence_candidate_can_anchor_without_structural(hits, c.score);
    // A structural anchor is tried first and wins even for a strong candidate. Strong audio only
    // rescues a cut that found no anchor, and then the unsnapped index is used.
    if (auto snapped = sbt::snap_split_index_to_structural_anchor(tokens, *index, sbt::kSnapRadiusTokens,
                                                                  sbt::kSnapMaxShiftS))
        return snapped;
    if (strong) {
        qv::log("[segment-split] cooccur split accepted seq={} idx={} t={:.2f} "
                "reason=strong_audio_anchor_without_structural score={:.1f}",
                base_sequence, *index, c.time, c.score);
        return index;
    }
    qv::log("[segment-split] cooccur split rejected seq={} idx={} t={:.2f} reason=no_nearby_structural_anchor "
            "speaker_backed={} score={:.1f}",
            base_sequence, *index, c.time, speaker_backed, c.score);
    return std::nullopt;
}

}  // namespace

// The first non-empty embedding fixes the dimension, and others of a different length are skipped.
// For {}, {1,0}, {0,1} and {3}, the sum is {1,1} over a count of 2, so the mean is {0.5,0.5}
// before normalizing. The count is at least 1 whenever a sum exists, so the division is never by
// zero.
std::optional<std::vector<float>> pool_child_embedding(std::span<const std::vector<float>> embeddings) {
    std::optional<std::vector<float>> sum;
    std::size_t count = 0;
    for (const auto& e : embeddings) {
        if (e.empty()) continue;
        if (!sum) sum.emplace(e.size(), 0.0f);
        if (e.size() != sum->size()) continue;
        for (std::size_t k = 0; k < e.size(); ++k) (*sum)[k] += e[k];
        ++count;
    }
    if (!sum) return std::nullopt;
    for (float& x : *sum) x /= static_cast<float>(count);
    normalize_embedding(*sum);
    return sum;
}

// Moving away from the reference and staying with it have separate thresholds. With reference 1
// and best match 2, a cosine of at least kMoveCosine gives tier A with index 2; below that the
// tier is NOOP-NOSPAWN, keeping index 1 but reporting the cosine of speaker 2.
ChildTier child_identity_tier(const TokenCentroidStore& store, const std::optional<std::vector<float>>& pooled,
                              std::int32_t reference) {
    if (!pooled) return {"NOOP-NOPOOL", reference, 0.0f};
    const auto best = store.classify(*pooled);
    if (!best) return {"NOOP-EMPTY", reference, 0.0f};
    const auto [id, cosine] = best->best;
    if (id != reference && cosine >= kMoveCosine) return {"A", id, cosine};
    if (id == reference && cosine >= kStayCosine) return {"NOOP-STAY", reference, cosine};
    return {"NOOP-NOSPAWN", reference, cosine};
}

SplitCandidates LiveSpeakerIdentity::boundary_split_candidates(std::span<const TokenTiming> tokens, double end,
                                                               std::uint32_t base_sequence) {
    SplitCandidates out;
    if (tokens.empty()) return out;
    const double start = tokens.front().start;
    // Strict on both sides, so a block no longer than twice kCandidateEdgeS yields no cut times.
    // Cuts given as token indices do not pass this test.
    const auto inside = [&](double t) { return start + kCandidateEdgeS < t && t < end - kCandidateEdgeS; };
    // The verdict lock is held throughout while the lists are locked one after another inside it;
    // taking them in the opposite order elsewhere could deadlock. Results come out in list order,
    // neither sorted nor freed of duplicates.
    slots_.boundary_verdicts.with([&](const std::map<std::int64_t, BoundaryVerdict>& verdicts) {
        slots_.change_point_candidates.with([&](const std::deque<LiveBoundaryCandidate>& list) {
            for (const auto& c : list)
                if (!c.consumed && rsi_verdict_passes(verdicts, c) && inside(c.time)) out.times.push_back(c.time);
        });
        slots_.faithful_candidates.with([&](const std::deque<LiveBoundaryCandidate>& list) {
            for (const auto& c : list)
                if (rsi_verdict_passes(verdicts, c) && inside(c.time)) out.times.push_back(c.time);
        });
        slots_.cooccurrence_candidates.with([&](const std::deque<LiveBoundaryCandidate>& list) {
            for (const auto& c : list) {
                if (!rsi_verdict_passes(verdicts, c)) continue;
                if (c.kind != kRowTokenBoundary) {
                    if (inside(c.time)) out.times.push_back(c.time);
                } else if (auto index = rsi_cooccurrence_index(tokens, c, base_sequence)) {
                    out.indices.push_back(*index);
                }
            }
        });
    });
    return out;
}

LiveSpeakerIdentity::SplitChild LiveSpeakerIdentity::split_child_identity(
    std::span<const std::vector<float>> plda_embeddings, std::int32_t block_speaker, bool first_child) {
    std::int32_t reference = block_speaker;
    // With no speaker assigned yet, a later child falls back to the block's speaker too.
    if (!first_child) reference = slots_.last_speaker_index.get().value_or(block_speaker);
    // Classification and label lookup share one hold of the store's lock, so the centroid pointer
    // stays valid while its label is copied.
    auto child = slots_.token_centroids.with([&](const TokenCentroidStore& store) {
        SplitChild out{.tier = child_identity_tier(store, pool_child_embedding(plda_embeddings), reference)};
        if (out.tier.assigned()) {
            const TokenCentroid* centroid = store.find(out.tier.index);
            out.identity = {out.tier.index,
                            centroid && centroid->label ? *centroid->label : fmt::format("Speaker {}", out.tier.index),
                            "assign_only"};
        }
        return out;
    });
    // Written after the store's lock is released, so the two are never held together. If the first
    // child of a block of speaker 1 is assigned 2, the second is measured against 2; an unassigned
    // child leaves the value as it was.
    if (child.tier.assigned()) slots_.last_speaker_index.set(child.tier.index);
    return child;
}

void LiveSpeakerIdentity::learn_fragment_profile(std::int32_t speaker_index, const FragmentProfile& profile) {
    slots_.token_centroids.with(
        [&](TokenCentroidStore& store) { store.apply_fragment_profile(speaker_index, profile); });
}

}  // namespace qv::diarization
