// The measures of a live replay: while recording, the live decoder sometimes emits a stretch of
// one speaker's words again a little later, as new rows. The final coalescing finds such
// windows of rows by their words and asks whether their speaker is still unsettled.
//
//   std::vector<live_replay::ReplayRow> entries = ...;   // rows in time order, with their tokens
//   auto cover = live_replay::ordered_word_coverage(live_replay::replay_words(entries[3]), owner_words);
//   if (cover.first_word_matched && cover.last_word_matched &&
//       live_replay::candidate_window_has_pending_projection(entries, 3, 5)) ...
//
// A word here is a token's text (or a white-space separated piece of a row's text) reduced to
// its letters and digits, lower-cased; a piece that reduces to nothing is no word.
//
// Thread rule: pure functions over rows the caller holds.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/records.h"
#include "db/tokens.h"

namespace qv::diarization::live_replay {

// One row with its stored tokens (empty when they could not be read), both borrowed from the
// caller for the call.
struct ReplayRow {
    const db::TranscriptSegment* row = nullptr;
    std::span<const db::SegmentTokenRow> tokens;
};

struct OrderedWordCoverage {
    std::optional<std::size_t> first_match;   // positions in the covering words
    std::optional<std::size_t> last_match;
    std::size_t matched_words = 0;
    std::size_t matched_chars = 0;   // characters of the matched covered words
    bool first_word_matched = false;
    bool last_word_matched = false;
    bool operator==(const OrderedWordCoverage&) const = default;
};

// One word per token that has one, in token order; the words of the row's text when the tokens
// give none (tokens of punctuation only, or none).
std::vector<std::string> replay_words(const ReplayRow& row);

// The trimmed, non-blank texts of rows [start, end) joined by single spaces, cut to their first
// 120 characters (no ellipsis). Indices past the end are clamped.
std::string preview_window(std::span<const ReplayRow> rows, std::size_t start, std::size_t end);

// Covered words matched in order against the covering words: each is searched from just past the
// previous match; a word of under 4 bytes matches only an equal word, a longer one also a word
// of at least 4 bytes that it starts or that starts it. The first word without a match ends the
// matching: no later word counts, even one present further on.
OrderedWordCoverage ordered_word_coverage(std::span<const std::string> covered, std::span<const std::string> covering);

// Some row of [start, end) is not firmly assigned: a firmly assigned row has a speaker index of
// at least 1, a speaker other than "(pending)" and the identity status "assigned" (both trimmed,
// ASCII case ignored). False for an empty window.
bool candidate_window_has_pending_projection(std::span<const ReplayRow> rows, std::size_t start, std::size_t end);

}  // namespace qv::diarization::live_replay
