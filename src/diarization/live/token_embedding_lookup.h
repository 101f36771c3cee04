// Per-token speaker embeddings of live system rows, and the speaker of one bounded child of a
// commit. Each token's embedding comes from the current decode's alignment, else from the
// aligned-embedding store (exact or drifted key); the diarizer's recent embeddings are mapped
// into the PLDA space; the child's audio gives an acoustic summary; then the token classifier
// decides, and a confident answer becomes the previous dominant speaker
// (LiveSpeakerIdentity::classify_bounded_child).
//
// Nothing here fails outward: missing embeddings stay empty, no PLDA normaliser gives no PLDA
// embeddings, too little audio gives no summary, and an undecided classifier leaves the child
// pending.
//
// Thread rule: the audio loop's thread. A classification takes, one after the other, the
// aligned-embedding store, the shared embedding list, then the token centroid store with the
// token embedding archive inside it, then the previous dominant and the last turn change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "diarization/tokens/token_embedding_archive.h"
#include "transcription/segment.h"

namespace qv::diarization {

// Two tokens whose starts lie this close are the same token of another decode.
inline constexpr double kSameTokenStartS = 1e-6;
// How far from a token's start the aligned-embedding store may look for a drifted key.
inline constexpr std::int64_t kStoreDriftReachMs = 220;
// How far from a token's start a diarizer embedding still speaks for it.
inline constexpr double kPldaReachS = 2.0;
// Less audio than this (0.1 s) gives no acoustic summary.
inline constexpr std::size_t kSummaryMinSamples = 1600;

enum class StoreHit { Exact, Drift, Miss };

struct StoreEmbedding {
    std::vector<float> embedding;   // empty on a miss
    StoreHit how = StoreHit::Miss;
};

// The store's embedding at t (whole milliseconds, truncated), else the nearest non-empty one
// within 220 ms (the earlier key at equal distance), else a miss.
StoreEmbedding lookup_token_embedding_from_store(const std::map<std::int64_t, std::vector<float>>& store, double t);

// The audio from `first_start` to `last_end` (seconds on the timeline of `samples`, which starts
// at `samples_start`, each floored at its start), or all of `samples` when that range is empty or
// runs past them.
std::span<const float> row_audio(std::span<const float> samples, double samples_start, double first_start,
                                 double last_end);

// Per token: the current decode's aligned embedding for a token of the same start, else the
// aligned-embedding store's (exact or drifted), else empty; and the aligned end of the matching
// decoded token when it lies after the token's start (NaN otherwise).
struct TokenEmbeddingLookup {
    std::vector<std::vector<float>> embeddings;
    std::vector<double> aligned_ends;
    std::size_t current = 0, exact = 0, drift = 0, miss = 0;
};
TokenEmbeddingLookup lookup_token_embeddings(const std::map<std::int64_t, std::vector<float>>& store,
                                             std::span<const transcription::TokenTiming> aligned_tokens,
                                             std::span<const std::vector<float>> aligned_embeddings,
                                             std::span<const double> derived_ends,
                                             std::span<const transcription::TokenTiming> tokens);

// The summary of the audio from `first_start` to `last_end` (seconds on the timeline of
// `samples`, which starts at `samples_start`), or of all of `samples` when that range is empty or
// runs past them; none under 0.1 s of audio.
std::optional<SegmentSignalProfile> child_acoustic_summary(std::span<const float> samples, double samples_start,
                                                           double first_start, double last_end);

}  // namespace qv::diarization
