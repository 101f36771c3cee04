// Two operations of the system turn stream. A block of committed tokens becomes one pending
// system row through the one door (live_commit.h), which bounds and stores it. And one bounded
// child row of a commit gets its speaker from per-token speaker embeddings: each token's
// embedding from the current decode's alignment, else from the aligned-embedding store; the
// diarizer's recent embeddings mapped into the PLDA space; an acoustic summary of the child's
// audio; then the token classifier decides, and a confident answer becomes the previous
// dominant speaker.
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
#include <string_view>
#include <vector>

#include "diarization/oracle.h"
#include "diarization/tokens/token_embedding_archive.h"
#include "session/session_hooks.h"
#include "transcription/segment.h"

namespace qv {
class EventSink;
}

namespace qv::session {

struct AppState;

using transcription::TokenTiming;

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

// Per token, the diarizer's embedding nearest its start (the first at equal distance) within
// 2 s, in the 128-value PLDA space; empty without a normaliser or for an embedding of another
// length.
std::vector<std::vector<float>> plda_embeddings_near_tokens(AppState& state, std::span<const TokenTiming> tokens);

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
TokenEmbeddingLookup lookup_token_embeddings(AppState& state, std::span<const TokenTiming> aligned_tokens,
                                             std::span<const std::vector<float>> aligned_embeddings,
                                             std::span<const double> derived_ends,
                                             std::span<const TokenTiming> tokens);

// The summary of the audio from `first_start` to `last_end` (seconds on the timeline of
// `samples`, which starts at `samples_start`), or of all of `samples` when that range is empty or
// runs past them; none under 0.1 s of audio.
std::optional<diarization::SegmentSignalProfile> child_acoustic_summary(std::span<const float> samples,
                                                                             double samples_start,
                                                                             double first_start, double last_end);

// One pending system row from the committed tokens, stored with events and workspace sync.
// Answers how many bounded rows the row should make (the cut without boundary hints, at least
// 1), or 0 when the tokens have no usable span or only blank text and nothing was stored.
std::size_t commit_turn_stream_committed_tokens(AppState& state, EventSink* app, std::string_view session_id,
                                                std::vector<TokenTiming> tokens,
                                                diarization::WriteSource write_source,
                                                std::string_view lane_label);

// The speaker of one bounded child. `aligned_*` describe the current decode's forced-aligned
// tokens (embeddings and derived end times may be empty); `samples` is the decoded window.
// With `ignore_current_speaker` the previous dominant speaker does not sway the classifier.
RowIdentity classify_bounded_turn_child_identity(AppState& state, std::span<const TokenTiming> aligned_tokens,
                                                 std::span<const std::vector<float>> aligned_embeddings,
                                                 std::span<const double> derived_ends, std::span<const float> samples,
                                                 double samples_start, std::span<const TokenTiming> child_tokens,
                                                 std::uint32_t seq, bool ignore_current_speaker);

}  // namespace qv::session
