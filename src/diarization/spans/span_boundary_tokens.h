// Where a transcript row may be cut, and whether a piece that came out of a cut can stand alone.
// Every cut of a row, live or at session end, passes its split index through
// normalize_split_index, so that every pass cuts rows at the same places.
//
//   auto at = span_boundary_tokens::snap_split_index_to_structural_anchor(
//       row.tokens, proposed, span_boundary_tokens::kSnapRadiusTokens, span_boundary_tokens::kSnapMaxShiftS);
//   if (at) cut_at(*at);                              // none: leave the row whole
//   span_boundary_tokens::normalize_span_children(children);
//
// A split index i cuts a token list of n tokens into [0, i) and [i, n); valid indices lie in
// 1..n-1. Texts are UTF-8; trimming removes Unicode White_Space. Character classes:
// - word character: a letter or a number of any script (core's is_unicode_alphanumeric);
// - apostrophe: ' or U+2019;
// - punctuation: the 32 ASCII punctuation characters, U+00AB, U+00BB, U+2013, U+2014, U+2018,
//   U+2019, U+201C, U+201D, U+2026, U+3001, U+3002, U+FF01, U+FF0C and U+FF1F; nothing else;
// - terminal mark: ".", "!" or "?" as the last character of a trimmed text (U+2026 is none).
// A blank token trims to nothing; a punctuation-only token trims to punctuation and nothing else.
//
// Thread rule: pure functions; nothing here touches the database or shared state.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/segment.h"
#include "transcription/token_text.h"
#include "transcription/utterance_tracker.h"

namespace qv::diarization::span_boundary_tokens {

using transcription::Segment;
using transcription::TokenTiming;
using transcription::ends_with_terminal_mark;

// What every caller of the snap passes: two tokens either way, and never further than this.
inline constexpr std::size_t kSnapRadiusTokens = 2;
inline constexpr double kSnapMaxShiftS = 0.75;

bool is_punctuation_char(char32_t c);
bool is_apostrophe(char32_t c);
bool is_word_char(char32_t c);
bool is_blank_text(std::string_view text);
bool is_punctuation_only(std::string_view text);
// The first character is Unicode white space (false for an empty text).
bool begins_with_whitespace(std::string_view text);

// The token texts concatenated, leading white space removed; trailing white space stays.
std::string reconstruct_text(std::span<const TokenTiming> tokens);

// Lexical words ("it’s 5 o'clock" 3, "rock 'n' roll" 3, "--" 0); see utterance_tracker.h.
using transcription::lexical_word_count;

// Moves a proposed cut onto a word boundary: a clitic ("'t", "'s") stays with its word, the
// second piece of a two-piece word takes the first piece along, and punctuation-only tokens
// after the cut go to the left piece. None for 0, n or more, or when nothing valid remains.
// A cut in front of a blank token stays where it is.
std::optional<std::size_t> normalize_split_index(std::span<const TokenTiming> tokens, std::size_t index);

// The cut at `index`, normalised, falls on a structural anchor: the nearest non-blank token
// before it ends with a terminal mark, or ends at least 0.2 s before the cut's token starts.
bool is_structural_anchor(std::span<const TokenTiming> tokens, std::size_t index);

// normalize_split_index, then kept only on a structural anchor: the nearest non-blank token
// before the cut ends with a terminal mark, or ends at least 0.2 s before the cut's token
// starts. Otherwise the nearest anchored index within `radius` tokens (left before right at
// equal distance) whose start lies within `max_shift_s` of the normalised cut; none without one.
std::optional<std::size_t> snap_split_index_to_structural_anchor(std::span<const TokenTiming> tokens,
                                                                 std::size_t index, std::size_t radius,
                                                                 double max_shift_s);

// A child too small to stand alone: under 0.3 s (or no finite length), at most one word, or
// under 0.45 s without a terminal mark at the end of its text.
bool is_unstable_span_child(const Segment& child);

// The child with leftovers of the cut removed from its front: leading punctuation-only tokens,
// a glued low-confidence fragment before punctuation, a clitic ("'ll"), and punctuation at the
// start of the first token. Its start time, text and text features follow its new tokens; the
// rest is copied. None when nothing changes or nothing would remain.
std::optional<Segment> strip_leading_orphan_punctuation(const Segment& child);
void normalize_span_children(std::vector<Segment>& children);

}  // namespace qv::diarization::span_boundary_tokens
