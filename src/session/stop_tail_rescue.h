// The stop-time rescue of the system turn stream's tail. The turn stream commits words only
// once they lie a safe distance behind the live edge, so at stop the last seconds of a meeting
// are usually uncommitted or sit in rough live rows. The rescue decodes the last stretch of the
// buffered system audio once more and keeps the trustworthy words:
//
//   load buffered audio (T s) -> decode the last W s -> anchor A (first tail row, else first token)
//     -> token filter -> drop the owned prefix (words the rows before A already show)
//     -> weak?                          nothing changes, the loop flushes
//     -> tail rows not covered?         only the spans they miss are appended
//     -> otherwise                      one clean row replaces the tail rows: it is committed
//                                       first, and the tail rows noted before are deleted only
//                                       when every piece of it was stored
//   and, when the rescued words end more than 4 s before T, the rest is decoded once more and
//   what no row covers is appended.
//
// "Handled" tells the stop path to skip its own final flush; anything that ends the rescue before
// a row is stored leaves it unhandled, so the flush takes over. Only system rows are touched.
//
// The final-flush filter is the same token filter with one more gate for the loop's own flush.
//
// Terms shared by the functions below: a token's effective end is its end when finite and after
// its start, else its start; a proper token has finite times and ends after it starts; a content
// token holds a letter or digit; a sentence end is a token ending in ".", "!" or "?"; a
// normalized word is the letters and digits of a text, lower-cased; two words fuzzy-match when
// equal, or when the shorter has 4 or more characters and occurs inside the longer.
//
// Thread rule: the audio loop's stop path, while it holds the whisper engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/records.h"
#include "transcription/segment.h"

namespace qv {
class EventSink;
}
namespace qv::transcription {
class TranscriptionEngine;
}

namespace qv::session {

struct AppState;

using transcription::TokenTiming;

struct TailRescueOutcome {
    bool handled = false;
    std::size_t rows = 0;
};

// Decodes the last `window_secs` of the session's audio (the start-up switches'
// tail_rescue_window_secs).
TailRescueOutcome commit_turn_stream_stop_tail_rescue(AppState& state, EventSink* app, std::string_view session_id,
                                                      transcription::TranscriptionEngine& engine, double window_secs);

// Tokens in [A - 0.25, T + 0.25] ending by T + 0.75, then trimmed: unsure trailing words, a
// short unsure island after a pause of 2 s, leading punctuation, words begun before A, and a
// leading fragment that does not start a word.
std::vector<TokenTiming> filter_tail_rescue_tokens(std::span<const TokenTiming> tokens, double a, double t);
// The loop's own final flush: the token filter, then one to six words are kept only when they
// end a sentence or do not open lower-case, and one to three only when the first is sure.
std::vector<TokenTiming> filter_turn_stream_final_flush_tokens(std::span<const TokenTiming> tokens, double a,
                                                               double t);

// A stored system row the rescue replaces.
struct TailRow {
    std::int64_t id = 0;
    double start = 0.0;
};
// The session's system rows with a finite start at or after A - 0.25; none (logged) when the
// rows cannot be read.
std::vector<TailRow> system_tail_rows_for_rescue(AppState& state, std::string_view session_id, double a);
// Deletes those rows with their tokens (past the label arbiter); returns how many went.
std::size_t delete_system_tail_rows_for_rescue(AppState& state, std::string_view session_id,
                                               std::span<const TailRow> rows);

// Appends, as pending system rows, the runs of tokens that no valid row carries; returns the
// rows stored.
std::size_t commit_tail_rescue_uncovered_spans(AppState& state, EventSink* app, std::string_view session_id,
                                               std::span<const TokenTiming> tokens,
                                               std::span<const db::TranscriptSegment> rows);
// Decodes the buffered audio from `rescued_end` - 1 s on and appends what no row covers.
std::size_t commit_tail_rescue_suffix_uncovered(AppState& state, EventSink* app, std::string_view session_id,
                                                transcription::TranscriptionEngine& engine,
                                                std::span<const float> samples, double rescued_end, double t);

bool tail_rescue_token_has_content(const TokenTiming& token);
// One character left after trimming white space, then ASCII punctuation.
bool tail_rescue_single_letter_content_token(const TokenTiming& token);
// Every tail row of 1.2 s or more and 4 words or more is spanned for at least 60 % of its
// length by the content tokens that overlap it.
bool tail_rescue_covers_existing_rows(std::span<const TokenTiming> tokens,
                                      std::span<const db::TranscriptSegment> tail_rows);

enum class RowOwnership { owned_long_ago = 0, owned_recently = 1, not_owned = 2 };
// Whether some visible row holds the words as a run of its own (fuzzy, word for word), and
// whether one of those ends no more than 12 s before A.
RowOwnership tail_rescue_unit_owned_by_visible_rows(std::span<const std::string> words,
                                                    std::span<const db::TranscriptSegment> visible_rows, double a);

// The range [start, end) trimmed of punctuation at both ends, when it is fit to stand as a row:
// a clean start, 3 or more content tokens (the first at least 0.65 sure, on average 0.75),
// 0.75 s or more, a sentence end last, and no degenerate loop.
std::optional<std::pair<std::size_t, std::size_t>> tail_rescue_valid_uncovered_range(
    std::span<const TokenTiming> tokens, std::size_t start, std::size_t end);
// The range ends in one word said 4 or more times, 40 % of its words or more, spread over 4 s or
// more, or held 1.2 s in one token, or unsure from the first repeat on.
bool tail_rescue_residual_range_has_degenerate_final_unigram_loop(std::span<const TokenTiming> tokens,
                                                                  std::size_t start, std::size_t end);

// The normalized words of a text split at white space, empty ones dropped.
std::vector<std::string> tail_rescue_row_words(std::string_view text);

}  // namespace qv::session
