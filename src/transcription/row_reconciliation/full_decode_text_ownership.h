// Whether decoded text is already on screen. Before a piece of a second decode may become a new
// row or replace a row's words, the reconciliation asks whether visible rows nearby, or a row
// that ended a moment before, already carry those words. Text measures and predicates over
// strings, tokens and rows; the terms (content words, normalised text) are those of
// full_decode_reconcile.h.
//
// Word match: two content words match when equal, or when the shorter has 4 bytes or more and
// opens the longer ('meet' matches 'meetings' both ways; 'the' matches only 'the').
// Normalised characters: the code points of a text's normalised text.
//
// Rows are read through pointers so that a caller can pass any selection of its rows; read are
// id, audio_source, text and the two times. A system row is one whose audio_source normalises to
// "system" (db::normalize_audio_source).
//
// Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/records.h"
#include "transcription/segment.h"

namespace qv::transcription {

using RowRefs = std::span<const db::TranscriptSegment* const>;

// Content words of a text, in order.
std::vector<std::string> text_words(std::string_view text);
// The content words of each token taken separately, in token order (' hel', 'lo' give two).
std::vector<std::string> token_words(std::span<const TokenTiming> tokens);
bool words_match(std::string_view a, std::string_view b);
// How many of a's words match, in order, in b: each takes the first match from where the last
// one was found. Greedy and not symmetric.
std::size_t ordered_match_count(std::span<const std::string> a, std::span<const std::string> b);
// The longest run of normalised characters that a and b share, and that run's share of a's
// normalised characters; (0, 0.0) when either has none.
std::pair<std::size_t, double> normalized_char_match(std::string_view a, std::string_view b);
std::u32string normalized_chars(std::string_view text);
// Whether a and b share a run of characters at least `min_run` long that is at least
// `min_ratio` of a: normalized_char_match's (run, ratio) held against both limits, without its
// quadratic table.
bool normalized_chars_share_run(std::u32string_view a, std::u32string_view b, double min_ratio, std::size_t min_run);
// Longest common subsequence.
std::size_t lcs_len_chars(std::u32string_view a, std::u32string_view b);

// The owner text (6+ content words) holds the candidate's words in order (80 %, or 86 % after
// skipping one or two leading candidate words it lacks), or a run of 24+ of its characters that
// is 78 % of the candidate.
bool owner_text_owns_candidate_text(std::string_view candidate_text, std::span<const std::string> candidate_words,
                                    std::string_view owner_text);

// A candidate of 6+ content words is owned by one system row within 12 s of the window
// [start, end), or by two or three of them that follow each other with pauses of at most 2.5 s
// and span at most 18 s together. Rows whose id is in `excluded` do not count.
bool text_owned_by_nearby_visible_rows(std::string_view candidate_text, RowRefs rows,
                                       std::span<const std::int64_t> excluded, double start, double end);
bool token_chunk_owned_by_nearby_visible_rows(std::span<const TokenTiming> tokens, RowRefs rows,
                                              std::span<const std::int64_t> excluded, double start, double end);
// Recent prior rows of a chunk starting at t: rows of either lane that end between t - 6 s and
// t + 0.25 s. A chunk of 3+ words is owned when they hold all its words in order, or a run of 12+
// of its characters that is 92 % of it.
bool token_chunk_owned_by_recent_prior_rows(std::span<const TokenTiming> tokens, RowRefs rows,
                                            std::span<const std::int64_t> excluded, double chunk_start);
// One recent prior row has exactly the chunk's words (3+), position by position.
bool token_chunk_exactly_owned_by_recent_prior_row(std::span<const TokenTiming> tokens, RowRefs rows,
                                                   std::span<const std::int64_t> excluded, double chunk_start);

}  // namespace qv::transcription
