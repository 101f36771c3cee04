// The session-end atomizer's words: the text it writes for a token list, and how it decides
// that two rows say the same words. Shared by every session-end repair, the row token recovery
// and the final coalescing, so that they all read and compare rows the same way.
//
//   std::string text = speaker_span_atomizer::reconstruct_text_from_tokens(tokens);   // "U.S. now"
//   auto a = speaker_span_atomizer::token_alignment_words(row_tokens);
//   auto cover = speaker_span_atomizer::normalized_word_coverage(a, owner_words);
//
// Terms (character classes and trimming as in span_boundary_tokens.h):
// - normalised word of a text: its word characters in order, each replaced by its full Unicode
//   lower-case mapping; everything else dropped ("Don't!" -> "dont");
// - alignment words of a text: the text split at white space, each piece normalised, empty
//   pieces dropped;
// - words_loosely_match(a, b), on normalised words: equal; or the shorter has at least 4 bytes and
//   starts the other; or the longer has at least 5 bytes and normalized_edit_similarity >= 0.86.
//
// Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/segment.h"

namespace qv::diarization::speaker_span_atomizer {

using transcription::TokenTiming;

// ---- Text normalisation and reconstruction ----

std::optional<std::string> normalized_word_for_alignment(std::string_view text);
// Appends the normalised word of `text` to `out`.
void append_alignment_text(std::string& out, std::string_view text);
std::vector<std::string> alignment_words(std::string_view text);
// Alignment words of reconstruct_text_from_tokens(tokens).
std::vector<std::string> token_alignment_words(std::span<const TokenTiming> tokens);
// The alignment words of all token texts in order, w; then for k = 1 .. min(|w|, k_max) the last
// k words concatenated: [good][we] gives "we", "goodwe".
std::vector<std::string> previous_tail_norms(std::span<const TokenTiming> tokens, std::size_t k_max);

// The text the atomizer writes for tokens: a token with a leading space is appended as it is; a
// glued one gets a space only where should_insert_repair_join_space says so; a period goes
// between the letters of a glued single-letter initialism ([U][S][.] -> "U.S."). Leading white
// space is dropped, trailing white space kept.
std::string reconstruct_text_from_tokens(std::span<const TokenTiming> tokens);
// Whether glued `token` (tokens[i] as the caller sees it, `remaining` tokens from i on) joins
// `built` with a space: never inside an initialism, before a non-word character or a lower-case
// piece of a capitalised word; after a sentence end unless that end is an initialism or an
// extension ("e.g", "file.txt"); otherwise when the token has a leading space or starts more
// than 0.15 s after tokens[i - 1] ends.
bool should_insert_repair_join_space(std::span<const TokenTiming> tokens, std::size_t i, const TokenTiming& token,
                                     std::size_t remaining, std::string_view built, std::string_view text);

// Line feeds made spaces; past 72 bytes cut at a character boundary and "..." appended.
std::string preview_text(std::string_view text);
// Word characters in the text.
std::size_t token_content_char_count(std::string_view text);

// ---- Word alignment and coverage ----

// 1 - Levenshtein distance / longer length, counted in characters; 0 when either is empty.
// Allocates nothing for words of up to 64 characters.
double normalized_edit_similarity(std::string_view a, std::string_view b);
bool words_loosely_match(std::string_view a, std::string_view b);

struct WordCoverage {
    std::size_t words = 0;   // words of a that matched
    std::size_t chars = 0;   // characters of those words of a
    bool operator==(const WordCoverage&) const = default;
};
struct EdgeWordCoverage {
    std::size_t words = 0;
    std::size_t chars = 0;
    bool first_matched = false;   // the first word of a found a match
    bool last_matched = false;    // the last word of a found a match
    bool operator==(const EdgeWordCoverage&) const = default;
};
// Greedy: each word of a, in order, takes the first unused word of b that it matches.
WordCoverage normalized_word_coverage(std::span<const std::string> a, std::span<const std::string> b);
EdgeWordCoverage edge_preserving_word_coverage(std::span<const std::string> a, std::span<const std::string> b);
// a is shorter than b and matches it position by position. False for an empty a.
bool alignment_words_are_strict_prefix(std::span<const std::string> a, std::span<const std::string> b);

}  // namespace qv::diarization::speaker_span_atomizer
