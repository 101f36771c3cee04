// The clean-ups a turn-stream commit's child rows pass before they are stored, and the stored
// row a new one may overlap.
//
// Child clean-up: a child holding a speaker turn inside it is cut again on acoustic evidence
// (the later parts numbered from the live counter), the rows are put in time order, then
// unsupported decoded islands go, vetoed child starts merge back and edge tokens are re-homed
// (transcription/row_reconciliation/system_row_cleanup.h).
//
// Duplicate claims: overlapping decode windows can transcribe the same words twice. A row of
// five words or more followed, within 0.4 s, by up to three rows that only repeat its words
// (five or more matching from the start) loses those rows when they look unstable: a mean
// token probability below 0.86, or words that run backwards in time.
//
// Words are compared normalised: runs of Unicode letters and digits, lower-cased, an
// apostrophe (' or U+2019) dropped without ending the word ("don't" -> "dont").
//
// Thread rule: the audio loop's thread; the live sequence counter is only raised atomically,
// and the database is read through the state's handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "transcription/segment.h"

namespace qv::session {

struct AppState;

using transcription::Segment;

inline constexpr std::size_t kDuplicateMinWords = 5;
inline constexpr double kDuplicateFollowS = 0.4;
inline constexpr double kDuplicateSpanS = 6.0;
inline constexpr std::size_t kDuplicateMaxRows = 3;
inline constexpr double kDuplicateStableProb = 0.86;
inline constexpr double kDuplicateBackwardsS = 0.05;
// The stored row a new one may overlap ends from this long before its start to this long after.
inline constexpr double kOverlapBeforeS = 2.05;
inline constexpr double kOverlapAfterS = 1.25;

std::vector<Segment> cleanup_live_system_child_segments(std::vector<Segment> children, std::span<const float> samples,
                                                        double samples_start, std::atomic<std::int32_t>& sequence);

std::vector<Segment> filter_adjacent_duplicate_live_child_claims(std::vector<Segment> children);

std::vector<std::string> normalized_live_child_words(std::string_view text);

// The stored system row with finite times that starts before t and ends from t - 2.05 s to
// t + 1.25 s: the latest ending, the newest row on equal ends. None for a t that is not finite
// or when the rows cannot be read.
std::optional<db::TranscriptSegment> previous_system_row_for_live_overlap_prefix_trim(AppState& state,
                                                                                      std::string_view session_id,
                                                                                      double t);

}  // namespace qv::session
