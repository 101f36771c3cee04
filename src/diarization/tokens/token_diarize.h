// Token-level identity over committed segments: the identity-signal audit, which renders the
// evidence behind a token-level identity decision as one-line texts for the
// "[identity-signal-audit] stage=" diagnostic lines; the votes and acceptance threshold those
// lines print; and the fragment view through which a segment's signal profile is compared with
// a centroid's running profile. The decisions themselves: token_classify.h (one committed
// segment) and token_em_pass.h (the periodic re-estimation).
//
//   if (token_diarize::identity_signal_audit_enabled())
//       qv::log("{}", token_diarize::live_classify_audit_line(store, audit));
//
// The audit decides nothing, and its texts cost a pass over the centroids each: callers build
// none of them while identity_signal_audit_enabled() answers false. Every value renders,
// not-a-number and infinite ones included.
//
// Thread rule: pure functions over their arguments; callers hold the store's lock (and the
// archive's) while they render.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "diarization/tokens/token_centroid_store.h"
#include "diarization/tokens/token_embedding_archive.h"

namespace qv::diarization::token_diarize {

// One signal's say on one centroid.
struct SignalVote {
    float value = 0.0f;
    SignalKind kind = SignalKind::Wav2vec2Cosine;
};

// A centroid's standing for one segment: `agg` the product of its votes, `agreement` the share
// of signals whose top is this centroid.
struct ClusterReport {
    std::vector<SignalVote> votes;
    std::int32_t cluster_id = 0;
    float agg = 0.0f;
    float agreement = 0.0f;
};

// Fixed-point with `digits` decimals as the identity lines print numbers: not-a-number and the
// infinities spelled out ("NaN", "inf", "-inf").
std::string fixed_text(double v, int digits);
// The same, "NA" for a value that is absent or not finite.
std::string fixed_text_or_na(std::optional<double> v, int digits);

// "Wav2vec2Cosine=0.812,F0Gate=1.000".
std::string vote_summary(std::span<const SignalVote> votes);

// The score a segment's top centroid needs to win it: strict while the centroid is young (and
// stricter still, in the PLDA space, over the first 20 segments, which logs the intro-guard
// line), relaxing linearly from 10 to 50 members.
float acceptance_threshold(bool space_is_plda, std::uint64_t member_count, std::uint32_t segment_seq);

// DiarizationSwitches' identity_signal_audit (QUORVANE_IDENTITY_SIGNAL_AUDIT: off when unset,
// empty, "0" or "false").
bool identity_signal_audit_enabled();

// The profile's measures in the centroid profile's slots; speaking rate and VAD posterior stay
// empty, and a slot is present exactly when its measure is finite.
FragmentProfile fragment_view(const SegmentSignalProfile& profile);

// A null profile means the segment has none.
std::uint8_t segment_signal_present_count(const SegmentSignalProfile* profile);
// The measure families with a missing member, "none" when complete.
std::string segment_signal_missing_summary(const SegmentSignalProfile* profile);
// The four counts and the 36 measures, "name=value" joined with ",".
std::string segment_signal_profile_summary(const SegmentSignalProfile* profile);
// How far `fragment` lies from the centroid's running profile: signed z per measure, their mean
// and largest magnitude, and log ratios to the running means.
std::string normalized_signal_summary(const TokenCentroid& centroid, const FragmentProfile& fragment);
// The family scores with agreement tallies over the embedding and the six voice families.
std::string category_scores_summary(const CategoryScores& scores, float cosine);
// One record per support centroid of the query's space, highest cosine first.
std::string support_signal_summary(std::span<const TokenCentroid> centroids,
                                   const std::set<std::int32_t>& support_clusters,
                                   const std::map<std::int32_t, std::uint64_t>& support_rows,
                                   std::span<const float> embedding, float f0_hz, bool f0_present,
                                   const SegmentSignalProfile* profile);

// What committed-token classification knew when it decided one segment.
struct LiveClassifyAudit {
    std::uint32_t segment_seq = 0;
    bool assigned = false;   // Assign, or Pending
    bool space_is_plda = true;
    double duration_s = 0.0;
    std::uint64_t pool = 0;
    std::optional<std::int32_t> prev_cluster;
    std::optional<ClusterScore> raw_best;
    std::optional<ClusterScore> raw_second;
    std::span<const ClusterReport> reports;   // in store order
    bool f0_vote_enabled = true;
    std::optional<float> segment_f0;
    bool f0_active = false;
    const SegmentSignalProfile* profile = nullptr;
};

// "[identity-signal-audit] stage=live_classify seg=... category_reports=...".
std::string live_classify_audit_line(const TokenCentroidStore& store, const LiveClassifyAudit& audit);

}  // namespace qv::diarization::token_diarize
