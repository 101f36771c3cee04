// Decoded text that no stored transcript row carries: what a second decode of the audio finds
// between or inside the live rows, to be stored as new rows. A span may absorb live rows that
// carry the same speech badly; those go when the span is stored, if deleting them loses no
// words (full_decode_absorption_authority.h decides).
//
//   decoded segments -> full_decode_tokens (full_decode_reconcile.h)
//   rows -> visible rows: raw "system" rows with valid times, by start then id
//     1. terminal chunks: each decoded sentence that passes the quality gate, with the rows it
//        overlaps or touches; spread rows (words split over two sentences); a span for each
//        sentence with new material, absorbing the rows it carries better
//     2. row repairs: the last row's unfinished tail, a sentence split over two rows (the
//        second in lower case), a fragment row after a finished sentence
//     3. uncovered runs: decoded tokens no row's words explain -> gap sentences between two
//        rows, then confident islands
//     4. spans whose absorbed rows may not be deleted are dropped
//   -> spans in emission order
//
// Every phase tests a candidate against the spans emitted before it: a time range [s, e]
// collides with a span when s < span.end and e > span.start (touching is no collision).
// Terms are those of full_decode_reconcile.h and full_decode_text_ownership.h; further:
// - effective end of a token: its end when finite and after its start, else its start;
//   midpoint: (start + effective end) / 2; a valid token has valid times;
// - content token: a token with content; terminal: sentence-final;
// - system row (raw): audio_source exactly "system"; speaker-compatible pair: equal speaker
//   indexes, or one of them negative (pending).
//
// Thread rule: pure functions. A span owns its text, tokens and id list and refers to rows only
// by id.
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
#include "transcription/row_reconciliation/full_decode_text_ownership.h"
#include "transcription/segment.h"

namespace qv::transcription {

struct FullDecodeGapSpan {
    std::string text;                             // tokens_to_text(tokens)
    std::vector<TokenTiming> tokens;              // in time order
    std::vector<std::int64_t> absorbed_row_ids;   // empty when it only fills a gap
    double start = 0.0;                           // the first token's start
    double end = 0.0;                             // the last token's effective end
    double mean_prob = 0.0;                       // over its content tokens
    std::int64_t left_row_id = 0;                 // the rows that bound it
    std::int64_t right_row_id = 0;
};

// ---- Primitives --------------------------------------------------------------------------

using TokenRange = std::pair<std::size_t, std::size_t>;   // [first, end) into a token list
using BoundingRows = std::pair<const db::TranscriptSegment*, const db::TranscriptSegment*>;

double token_effective_end(const TokenTiming& token);

// [first, end) without tokens lacking content at its start, nor at its end unless they end a
// sentence ('.', '?', '!'); none when no token has content.
std::optional<TokenRange> trim_gap_range(std::span<const TokenTiming> tokens, std::size_t first, std::size_t end);

// A token range that may stand as a sentence of its own: 3+ content tokens, a terminal last
// token, a clean first token, 0.75 s up to the cap (16 s for 8+ confident tokens, else 8 s; a
// larger limit raises it), first content probability 0.65+ and mean 0.75+ (32-bit floats).
struct GapRangeQuality {
    double start = 0.0;
    double end = 0.0;
    float mean_prob = 0.0f;
    double cap_seconds = 8.0;
};
std::optional<GapRangeQuality> gap_range_quality(std::span<const TokenTiming> range,
                                                 std::optional<double> limit_seconds = std::nullopt);

// A span of a normalised copy of the tokens that passes the quality gate within max_seconds,
// bounded by `left` and the row `right_row_id`; none when it fails or only repeats the end of
// `left` (unless it absorbs `left`).
std::optional<FullDecodeGapSpan> build_span_from_chunk_with_max_seconds(std::span<const TokenTiming> tokens,
                                                                        const db::TranscriptSegment& left,
                                                                        std::int64_t right_row_id,
                                                                        std::vector<std::int64_t> absorbed,
                                                                        double max_seconds);
// The chunk (4+ words, starting from 0.25 s before to 8 s after `left` ends) repeats the last
// words of `left`, position by position.
bool gap_chunk_duplicates_left_row_suffix(std::span<const TokenTiming> tokens, const db::TranscriptSegment& left);
// The first adjacent pair of system rows of compatible speakers whose pause, from 0.75 s up to
// max(gap_limit_s, 12 s), holds [start, end] (0.25 s slack) after a finished sentence.
std::optional<BoundingRows> bounding_rows_for_gap(RowRefs rows, double start, double end, double gap_limit_s);
// As bounding_rows_for_gap, with no sentence test and a pause of 0.75 s to 12 s, for a range
// that ends at most 2.5 s before the right row starts.
std::optional<BoundingRows> bounding_rows_for_coverage_island(RowRefs rows, double start, double end);
bool collides_with_emitted_span(double start, double end, std::span<const FullDecodeGapSpan> spans);

// Deleting the row loses no word the cover carries: all its words in order, its characters as
// one run, or (5+ words) a common subsequence of 86 % of its characters with one word missing
// at most.
bool row_delete_is_lossless_from_words_and_text(std::string_view row_text, std::span<const std::string> cover_words,
                                                std::string_view cover_text);
// The cover is the tokens of every span that absorbs the row.
bool absorbed_row_delete_is_lossless(const db::TranscriptSegment& row, std::span<const FullDecodeGapSpan> spans);

// ---- The builder -------------------------------------------------------------------------

// A decoded sentence (the tokens up to a terminal one) that passed the quality gate.
struct DecodedTerminalChunk {
    std::string text;
    std::vector<std::string> words;                // token words
    std::vector<std::int64_t> overlapping_row_ids;   // visible rows over it (0.05 s slack)
    std::vector<std::int64_t> adjacent_row_ids;      // ending just before or starting just after
    std::size_t token_start = 0;
    std::size_t token_end = 0;
    double start = 0.0;
    double end = 0.0;
    std::size_t overlap_word_matches = 0;   // its words in order in the overlapping rows' words
};

bool chunk_absorb_candidate_for_row(std::int64_t row_id, const DecodedTerminalChunk& chunk);

// The second decode's text that the rows lack, as spans in emission order. Only system rows
// with valid times take part.
std::vector<FullDecodeGapSpan> build_full_decode_gap_spans(std::span<const db::TranscriptSegment> rows,
                                                           std::span<const Segment> segments);

// The builder's phases, each over the decoded token list and the visible rows.
std::vector<const db::TranscriptSegment*> gap_span_visible_rows(std::span<const db::TranscriptSegment> rows);
std::vector<DecodedTerminalChunk> decoded_terminal_chunks(std::span<const TokenTiming> tokens, RowRefs visible);
// Rows of 3+ words that 2+ chunks share and that all the chunks together hold losslessly.
std::vector<std::int64_t> spread_row_ids(RowRefs visible, std::span<const DecodedTerminalChunk> chunks);
void emit_terminal_chunk_spans(std::span<const TokenTiming> tokens, RowRefs visible,
                               std::span<const DecodedTerminalChunk> chunks, std::span<const std::int64_t> spread,
                               std::vector<FullDecodeGapSpan>& spans);
void repair_last_row_tail(std::span<const TokenTiming> tokens, RowRefs visible, std::vector<FullDecodeGapSpan>& spans);
void repair_split_sentence_rows(std::span<const TokenTiming> tokens, RowRefs visible,
                                std::vector<FullDecodeGapSpan>& spans);
void repair_fragment_rows(std::span<const TokenTiming> tokens, RowRefs visible, std::vector<FullDecodeGapSpan>& spans);
// One span for [first, end) after `left`, absorbing `right` when it covers right's words; none
// when it stays within left or overlaps right without covering it.
void push_absorbed_decoded_chunk(std::span<const TokenTiming> tokens, std::size_t first, std::size_t end,
                                 const db::TranscriptSegment& left, const db::TranscriptSegment& right,
                                 RowRefs visible, std::vector<FullDecodeGapSpan>& spans);
// One flag per token: a row's words explain it (a matched word, or the row's closing mark
// right after its last word).
std::vector<bool> covered_decoded_tokens(std::span<const TokenTiming> tokens, RowRefs visible);
// Gap sentences, then islands, from every run of valid tokens that no row covers.
void push_uncovered_decode_runs(std::span<const TokenTiming> tokens, RowRefs visible,
                                std::vector<FullDecodeGapSpan>& spans);
void push_gap_range(std::span<const TokenTiming> tokens, std::size_t first, std::size_t end, RowRefs visible,
                    std::vector<FullDecodeGapSpan>& spans);
void push_gap_chunk(std::span<const TokenTiming> tokens, std::size_t first, std::size_t end, RowRefs visible,
                    std::vector<FullDecodeGapSpan>& spans);
void push_high_confidence_coverage_island(std::span<const TokenTiming> tokens, std::size_t first, std::size_t end,
                                          RowRefs visible, std::vector<FullDecodeGapSpan>& spans);
// Drops the spans that absorb a row that is not visible or may not be deleted.
void keep_authorized_gap_spans(RowRefs visible, std::vector<FullDecodeGapSpan>& spans);

}  // namespace qv::transcription
