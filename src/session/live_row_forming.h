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
// Split indices come from the live detectors' boundary candidates (the speaker identity's
// boundary_split_candidates), kept 1.5 s apart and snapped to a sentence end or pause, and from
// pauses of 0.4 s with 6 tokens on each side. A piece shorter than 6 tokens stays only when the
// short-tail check allows it. The speaker work on every road is the speaker identity's
// (diarization/live/live_speaker_identity.h).
//
// Thread rule: the audio loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "diarization/live/live_speaker_identity.h"
#include "session/decode_lanes.h"

namespace qv {
class EventSink;
}

namespace qv::session {

struct AppState;

inline constexpr std::size_t kSplitMinTokens = 6;
inline constexpr double kCandidateSpacingS = 1.5;
inline constexpr double kSplitPauseS = 0.4;

// Forms the block's rows and appends them to `out`, one batch per row, in row order.
void form_live_system_rows(AppState& state, EventSink* app, std::string_view session_id, const SystemTokenBlock& block,
                           std::vector<LaneBatch>& out);

// QUORVANE_TOKEN_DIAR and QUORVANE_SPLIT_ON_BOUNDARIES both on.
bool split_on_boundaries_enabled(const diarization::LiveIdentitySwitches& switches);

// Sorted, each less than 1.5 s after the last kept one dropped.
std::vector<double> thin_split_times(std::vector<double> times);

// Whether the piece from token `from` may end before token `at` although it is short.
using ShortPieceCheck = std::function<bool(std::size_t from, std::size_t at)>;

// The sorted split indices without cuts that leave a piece under 6 tokens, unless `allowed`.
std::vector<std::size_t> drop_short_split_pieces(std::size_t token_count, std::span<const std::size_t> indices,
                                                 const ShortPieceCheck& allowed, std::uint32_t base_sequence);

}  // namespace qv::session
