// Committed-token classification: which token-level cluster speaks one committed system-lane
// segment. The segment's token embeddings are pooled into one vector, every centroid is scored
// by signal votes (the cosine, and the F0 gate while the segment has an F0), and the whole
// segment is assigned to the top centroid or left pending. An assignment is a projected label
// only: nothing here creates, moves or merges a centroid, because only trusted evidence may
// train one and that is the EM pass's ledger (token_em_pass.h). Every token with an embedding is
// archived with the decision, beside the segment's signal profile and F0.
//
//   auto r = token_diarize::classify_committed_tokens(segment, store, archive);
//   if (r.dominant_cluster) label_row(*r.dominant_cluster);
//
// Settings, read at every call: QUORVANE_CLUSTER_EMB ("plda", the default, or any other value
// for the wav2vec2 space), QUORVANE_FUSION_F0 (the F0 vote; on unless "0" or "false") and
// QUORVANE_FUSION_COHESION (the mixed-segment check; off unless set to another value).
//
// Thread rule: runs on the caller's thread; the caller holds the store's lock and then the
// archive's for the whole call. Never fails: no embeddings give a Reject result, an empty store
// leaves the segment pending.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "diarization/tokens/token_centroid_store.h"
#include "diarization/tokens/token_embedding_archive.h"
#include "transcription/segment.h"

namespace qv::diarization::token_diarize {

// One committed segment as the audio loop hands it over. The embedding lists and `aligned_ends`
// are indexed by token position; positions past the tokens are ignored.
struct CommittedSegment {
    std::span<const transcription::TokenTiming> tokens;   // only start and end are read
    std::span<const std::vector<float>> w2v_embeddings;   // an entry may be empty
    std::span<const std::vector<float>> plda_embeddings;  // 128 values, or empty
    std::span<const double> aligned_ends;                 // better end times; may be shorter
    std::optional<float> segment_f0;                      // Hz
    std::uint64_t tick = 0;                               // the caller's per-call counter
    std::uint32_t segment_seq = 0;
    std::optional<std::int32_t> prev_cluster;             // the previous segment's, for hysteresis
    const SegmentSignalProfile* profile = nullptr;        // null: the segment has none
};

struct TokenDiarizeResult {
    std::vector<std::int32_t> token_clusters;    // per token; -1 while pending
    std::vector<float> token_scores;             // per token; 0 without evidence or centroids
    std::optional<std::vector<float>> pooled_embedding;
    std::optional<std::int32_t> dominant_cluster;   // the assigned cluster when it is above 0
    std::optional<ClusterScore> raw_best;
    std::optional<ClusterScore> raw_second;
    std::uint64_t support_count = 0;             // never set here: support is the EM pass's
    std::uint64_t assigned_count = 0;            // 1 when assigned
    std::uint64_t pending_count = 0;             // 1 when left pending
    bool mixed = false;                          // the cohesion check found two voices
    bool space_is_plda = false;
    IdentityAuthority authority = IdentityAuthority::Reject;
};

TokenDiarizeResult classify_committed_tokens(const CommittedSegment& segment, TokenCentroidStore& store,
                                             TokenEmbeddingArchive& archive);

// The mean of the references of length `dim`, divided by the number of all references, scaled
// to unit length. None for no references or a zero `dim`.
std::optional<std::vector<float>> pool_refs_normalize(std::span<const std::span<const float>> refs,
                                                      std::size_t dim);

}  // namespace qv::diarization::token_diarize
