// The support-filtered EM pass: the periodic re-estimation of the live token-level speakers over
// the whole token embedding archive (about the last three minutes of the system lane). Only
// Support tokens are trusted evidence and shape a centroid; AssignOnly tokens carry a label but
// never train. One pass, in order:
//   1. merges near-duplicate centroids and re-keys the archive;
//   2. demotes Support tokens of segments the database no longer holds support-eligible;
//   3. re-evaluates every archived segment against the support centroids: promotes it to
//      support, projects an assign-only label onto it, or holds it;
//   4. founds clusters from clean pending evidence: the first support cluster of a space from one
//      clean segment (bootstrap), later ones from cohorts of agreeing pending segments that are
//      distinct from every support cluster (retro-spawn); a cohort close to one joins it as
//      assign-only evidence;
//   5. rebuilds every centroid from Support tokens and retired-support summaries alone, with its
//      voice profile and F0 reference (refit); a cluster without support evidence is gone.
// It changes the store and the archive in place and never touches the database: the caller
// writes the returned merges and relabels through the speaker-label arbiter.
//
//   auto r = token_diarize::run_em_pass_with_support_filter(store, archive, tick, &eligible, 0.88f, now);
//   for (const auto& m : r.merges) relabel_rows(m.from, m.to);
//   for (const auto& s : r.reassigns) relabel_row(s.segment_seq, s.to_cluster, s.speaker_name);
//
// Every cluster the pass founds is reported to the attribution trace (centroid_op_report.h).
// Thread rule: runs on the caller's thread; the caller holds the store's lock and then the
// archive's for the whole pass. Never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "diarization/tokens/token_centroid_store.h"
#include "diarization/tokens/token_embedding_archive.h"

namespace qv::diarization::token_diarize {

// One segment relabelled by the pass, written by the caller as a single-row speaker update.
struct SegmentReassign {
    std::string speaker_name;        // the target's label, "Speaker {id}" when it has none
    std::uint32_t segment_seq = 0;
    std::int32_t from_cluster = -1;  // the segment's first archived token's cluster before
    std::int32_t to_cluster = 0;
    float confidence = 0.0f;
};

struct EmPassResult {
    MergeMap merges;                        // step 1, in merge order
    std::vector<SegmentReassign> reassigns; // steps 3 and 4, in the order decided
    std::size_t merge_count = 0;
    std::size_t reassign_count = 0;
    std::size_t centroid_count = 0;         // after the refit
};

// `support_eligible`: the segments that may give support, as the database judges them (a single
// clean row of at least 0.30 s); null for no filtering, in which case no segment is eligible
// and no bootstrap runs. `now_secs` stamps the centroids the pass creates or rebuilds.
EmPassResult run_em_pass_with_support_filter(TokenCentroidStore& store, TokenEmbeddingArchive& archive,
                                             std::uint64_t tick, const std::set<std::uint32_t>* support_eligible,
                                             float merge_threshold, double now_secs);

// Whether a segment carrying `cluster_id` as an assign-only label agrees with that centroid
// closely enough, on the embedding and on at least four voice families, to become support.
bool assign_only_match_can_become_support(std::span<const TokenCentroid> centroids, std::int32_t cluster_id,
                                          const SegmentSignalProfile* profile, float cosine);

// The cosine a segment needs to a support centroid of `member_count` members: the acceptance
// ramp, 128-value embeddings on the PLDA ends and any other length on the wav2vec2 ends.
float support_acceptance_threshold(std::size_t dim, std::uint64_t member_count, std::uint32_t segment_seq);
// `threshold` for a reference cluster with fewer than two support segments: one segment is too
// little to call a match, so the bar is raised to 0.92 (128 values) or 0.7.
float with_singleton_floor(std::size_t dim, float threshold);

}  // namespace qv::diarization::token_diarize
