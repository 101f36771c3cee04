// Live system row forming: each committed block of the system turn stream becomes one or more
// rows for the commit step (live_commit_step.h), each in a batch of its own. Nothing is stored
// here; only the whole road reads the database (a row's signal means).
//
//   bounded road  the block is too long or holds boundary hints: one pending row per bounded
//                 range, cleaned, trimmed of an overlap with the stored row before, de-duplicated,
//                 each classified from its tokens; the identity projection may relabel them
//   split road    one range, at least 6 tokens, token identity and boundary splitting on, and
//                 speaker boundaries inside: one child row per piece, each with the speaker the
//                 token centroids give it (assigned only when sure, else pending)
//   whole road    one row with the block's identity
//
// Split indices come from the live detectors' boundary candidates (change point, faithful
// cascade, co-occurrence; a verdict on a candidate overrides its score, 12 without one), kept
// 1.5 s apart and snapped to a sentence end or pause, and from pauses of 0.4 s with 6 tokens on
// each side. A piece shorter than 6 tokens stays only when the short-tail check allows it.
//
// Thread rule: the audio loop's thread. The verdict map is held across the three list scans
// (each list locked in turn); the centroid store is locked for each child's classification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "diarization/tokens/token_centroid_store.h"
#include "session/decode_lanes.h"
#include "session/session_hooks.h"

namespace qv {
class EventSink;
}

namespace qv::session {

struct AppState;
struct StartupSwitches;

inline constexpr std::size_t kSplitMinTokens = 6;
inline constexpr double kCandidateEdgeS = 0.3;
inline constexpr float kCandidateMinScore = 12.0f;
inline constexpr double kCandidateSpacingS = 1.5;
inline constexpr double kSplitPauseS = 0.4;
inline constexpr float kMoveCosine = 0.7f;
inline constexpr float kStayCosine = 0.75f;

// Forms the block's rows and appends them to `out`, one batch per row, in row order.
void form_live_system_rows(AppState& state, EventSink* app, std::string_view session_id, const SystemTokenBlock& block,
                           std::vector<LaneBatch>& out);

// QUORVANE_TOKEN_DIAR and QUORVANE_SPLIT_ON_BOUNDARIES both on.
bool split_on_boundaries_enabled(const StartupSwitches& switches);

struct SplitCandidates {
    std::vector<double> times;          // time candidates, in list order
    std::vector<std::size_t> indices;   // co-occurrence cuts at a token of this block
};

// The boundary candidates that fall inside the block: a time strictly between the first token's
// start + 0.3 s and `end` - 0.3 s, or a co-occurrence cut tied to this block's base sequence
// number that a structural anchor or strong audio evidence backs.
SplitCandidates collect_boundary_split_candidates(AppState& state, std::span<const TokenTiming> tokens, double end,
                                                  std::uint32_t base_sequence);

// Sorted, each less than 1.5 s after the last kept one dropped.
std::vector<double> thin_split_times(std::vector<double> times);

// Whether the piece from token `from` may end before token `at` although it is short.
using ShortPieceCheck = std::function<bool(std::size_t from, std::size_t at)>;

// The sorted split indices without cuts that leave a piece under 6 tokens, unless `allowed`.
std::vector<std::size_t> drop_short_split_pieces(std::size_t token_count, std::span<const std::size_t> indices,
                                                 const ShortPieceCheck& allowed, std::uint32_t base_sequence);

// The mean of the non-empty embeddings of the first one's length, at unit length; none when no
// token has one.
std::optional<std::vector<float>> pool_child_embedding(std::span<const std::vector<float>> embeddings);

struct ChildTier {
    std::string_view tier;   // "A", "NOOP-STAY", "NOOP-NOSPAWN", "NOOP-EMPTY", "NOOP-NOPOOL"
    std::int32_t index = -1;
    float cosine = 0.0f;
    bool assigned() const { return (tier == "A" || tier == "NOOP-STAY") && index >= 1; }
};

// What the centroids say about a child's pooled embedding against the reference speaker.
ChildTier child_identity_tier(const diarization::TokenCentroidStore& store,
                              const std::optional<std::vector<float>>& pooled, std::int32_t reference);

}  // namespace qv::session
