// Reconciling live transcript rows with a second, whole decode of the same audio. The live rows
// were decoded piecemeal while the meeting ran; a decode of the whole recording sees each
// sentence in one piece. This module gives each row the decoded tokens of its own stretch of
// time and decides, row by row, whether the row's text, times and tokens may be replaced by
// them. The caller (the final re-pass) writes the patches; nothing here touches the database.
//
//   decoded segments -> full_decode_tokens: stabilised times, one clean time-ordered list
//     -> full_decode_row_windows -> assign_full_decode_candidates (tokens by midpoint)
//     -> hand_over_full_decode_candidates (sentence pieces moved between neighbouring rows)
//     -> build_patch_for_row per row -> FullDecodeRowPatch list, in row order
//
// Terms shared with the text-ownership and gap-span modules:
// - whitespace: Unicode White_Space; a word character: is_alphabetic_or_numeric (core/unicode.h);
// - content words: a text split at whitespace, only the word characters of each piece kept and
//   fully lower-cased ("Don't" -> "dont", "3.5" -> "35", a lone dash -> nothing); see
//   text_words in full_decode_text_ownership.h;
// - normalised text: the content words run together ("Hello, World!" -> "helloworld");
// - sentence-final: ends, after trailing whitespace, with ".", "?" or "!" (ASCII only);
// - valid times: start and end finite and start < end; reach: the larger of start and end.
// Times are seconds on the session timeline.
//
// Thread rule: pure functions; the only state they change is the token list they are handed to
// edit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/unicode.h"
#include "db/records.h"
#include "transcription/segment.h"
#include "transcription/token_text.h"

namespace qv::transcription {

// The replacement of one stored row: its text is tokens_to_text(tokens), `start` the first
// token's start and `end` the reach of the last token (always after `start`).
struct FullDecodeRowPatch {
    std::int64_t segment_id = 0;
    std::string text;
    double start = 0.0;
    double end = 0.0;
    std::vector<TokenTiming> tokens;
};

// A content word of a token list and the index of the token it came from.
struct ContentWord {
    std::string text;
    std::size_t token = 0;
    bool operator==(const ContentWord&) const = default;
};

// ---- Text and token utilities ------------------------------------------------------------

// Some word character: a text (or token) of spacing, punctuation and symbols has none.
inline bool has_content(std::string_view text) { return has_alphanumeric(text); }
bool has_content(const TokenTiming& token);
bool has_valid_times(const TokenTiming& token);
double token_reach(const TokenTiming& token);

std::string normalized_text(std::string_view text);
// Equal once each is split at whitespace and joined with single spaces; case and punctuation
// count.
bool normalized_text_eq(std::string_view a, std::string_view b);
std::optional<std::string> first_content_word(std::string_view text);
// Leading characters (code points) that are exactly equal.
std::size_t common_prefix_char_count(std::string_view a, std::string_view b);

// Each token's content words taken separately: ' hel', 'lo' give two words.
std::vector<ContentWord> token_content_words(std::span<const TokenTiming> tokens);
std::string normalized_tokens_text(std::span<const TokenTiming> tokens);

// The token texts joined as the recogniser spells them (a word-starting token carries its
// space), with a space put in where a capitalised word of 3+ letters is glued to a lower-case
// word of 4+ letters ("meeting" + "Tomorrow"); trimmed.
std::string tokens_to_text(std::span<const TokenTiming> tokens);

// How a text begins: its first content words run together until 3 bytes or more (at most three
// words). Shorter only when the text has nothing more ('a'); none without content words.
std::optional<std::string> leading_content_anchor(std::string_view text);
// How a text ends: its last content word when 4+ characters, else up to three last words run
// together once they reach 4 characters; none when they never do ('I am').
std::optional<std::string> trailing_content_anchor(std::string_view text);

void prepend_tokens(std::vector<TokenTiming>& tokens, std::vector<TokenTiming> prefix);
// Drops tokens without content from both ends, but keeps a trailing '.', '?' or '!' token.
void trim_empty_edges(std::vector<TokenTiming>& tokens);
// A copy of the segment's tokens where each run of tokens without valid times is spread evenly
// between its neighbours (or the segment's edges), each 0.01 s to 0.04 s long.
std::vector<TokenTiming> stabilize_segment_token_times(const Segment& segment);
// Cuts, at a token boundary, the last 2 to 6 content words of `tokens` when `following` opens
// with exactly those words, so the two lists join without a stutter.
void trim_duplicate_splice_boundary(std::vector<TokenTiming>& tokens, std::span<const TokenTiming> following);
// Drops a token that repeats the token kept before it: same normalised text, starts and reaches
// within 0.03 s.
void dedupe_redundant_adjacent_tokens(std::vector<TokenTiming>& tokens);
// Drops a content token that overlaps the content token kept before it (an alternative reading
// of the same sound); word pieces that run on past it stay. The earlier token wins.
void prune_overlapping_alternate_content_tokens(std::vector<TokenTiming>& tokens);
// Restores time order when some token starts more than 0.04 s before the one ahead of it; starts
// closer than that keep their order. The order among chains of such close starts is whatever
// this merge gives: the comparison is not transitive there, so no library sort may use it.
void restore_monotonic_time_order(std::vector<TokenTiming>& tokens);
// Time order, then duplicates, overlapping alternatives and adjacent repeated runs (1 to 4
// tokens at the same times) removed.
void normalize_decoded_token_lattice(std::vector<TokenTiming>& tokens);

// ---- One row's patch ---------------------------------------------------------------------

// The row's trailing anchor is none, or lies inside the candidates' normalised text.
bool candidate_preserves_trailing_anchor(std::string_view row_text, std::string_view candidate_normalized);
// The row ends with 1 to 3 words of a new sentence that the candidates leave out while keeping
// the end of the sentence before them.
bool short_post_terminal_suffix_can_be_dropped(std::string_view row_text, std::string_view candidate_normalized);
// The candidates are a finished sentence whose words open the row, and the row ran on by 1 to 4
// words that the decode places elsewhere.
bool short_trailing_spill_after_candidate_can_be_dropped(std::string_view row_text, std::string_view candidate_text);
// Whether candidates that run past the row's sentence end (from content word `row_word_count`
// on) stay within the pause before the next row: a gap of 1 to 12 s, reaching at most 0.35 s
// into the next row and past the window end by no more than the gap.
bool terminal_gap_extension_is_bounded(std::span<const TokenTiming> candidates, std::size_t row_word_count,
                                       std::optional<double> window_end, const db::TranscriptSegment* next_row,
                                       std::string_view candidate_text, double row_end);

// The patch of one row from its candidates, or none to leave the row as it is. `stored` is the
// row's stored token list when the caller has one; `all_rows` serves the test whether nearby
// rows already show the words.
std::optional<FullDecodeRowPatch> build_patch_for_row(const db::TranscriptSegment& row,
                                                      std::vector<TokenTiming> candidates,
                                                      std::optional<std::span<const TokenTiming>> stored,
                                                      std::optional<double> window_end,
                                                      const db::TranscriptSegment* next_row,
                                                      std::span<const db::TranscriptSegment* const> all_rows);

// ---- The session's patches ---------------------------------------------------------------

// A row's stretch of time on the decode's timeline: tokens whose midpoint lies in [lo, hi).
struct FullDecodeRowWindow {
    double lo = 0.0;
    double hi = 0.0;
};

using StoredRowTokens = std::unordered_map<std::int64_t, std::vector<TokenTiming>>;

// The stabilised tokens of every segment, in order, as one normalised lattice.
std::vector<TokenTiming> full_decode_tokens(std::span<const Segment> segments);
// Windows reach halfway to each neighbour in list order, whatever its lane.
std::vector<FullDecodeRowWindow> full_decode_row_windows(std::span<const db::TranscriptSegment> rows);
// For each window, the tokens with valid times whose midpoint lies in it, in `decoded` order.
std::vector<std::vector<TokenTiming>> assign_full_decode_candidates(std::span<const TokenTiming> decoded,
                                                                   std::span<const FullDecodeRowWindow> windows);
// Moves candidates between adjacent rows of the same lane and a compatible speaker where a
// sentence boundary of the decode disagrees with the row boundary (and drops a spilled copy of
// the next row's first words).
void hand_over_full_decode_candidates(std::span<const db::TranscriptSegment> rows,
                                      std::vector<std::vector<TokenTiming>>& candidates);

// Rows in the order the database reads them (start, microphone first, id); stored tokens by row
// id. The patches come in row order.
std::vector<FullDecodeRowPatch> build_full_decode_row_patches_with_existing_tokens(
    std::span<const db::TranscriptSegment> rows, std::span<const Segment> segments, const StoredRowTokens& stored);

}  // namespace qv::transcription
