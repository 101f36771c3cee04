// The questions the session-end atomizer asks about the token runs on either side of a row
// boundary: does a run end a sentence, is a word cut in half, does the next row continue the
// current one's sentence, was a short prefix weakly decoded, is a period a sentence end or part
// of an initialism ("U.S.") or an extension ("file.txt"); and two adjusters of a proposed cut.
//
//   if (speaker_span_atomizer::joined_boundary_is_initialism_or_extension_continuation(cur, next)) keep_joined();
//   auto at = speaker_span_atomizer::live_continuation_low_confidence_prefix_split_index(next_tokens);
//
// Terms (character classes, trimming and terminal marks as in span_boundary_tokens.h):
// - a token ends a sentence when its trimmed text ends with ".", "!" or "?";
// - a content token holds a letter or digit;
// - token end: `end` when finite and after `start`, else `start`; duration: token end - start;
// - words of a run: span_boundary_tokens::lexical_word_count;
// - interior sentence end of a run: a sentence end before its last token; the tail is the run
//   after the last interior sentence end (the whole run without one);
// - lower-case / upper-case content: the first word character of the text is a lower-case /
//   upper-case letter (a digit is neither).
// Every interval test on a time difference fails for a non-finite difference; a predicate given
// bad or missing data answers false, an adjuster its input.
//
// Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "transcription/segment.h"
#include "transcription/token_text.h"

namespace qv::diarization::speaker_span_atomizer {

using transcription::TokenTiming;

// ---- One token text ----

// After leading white space: a lower-case letter, an ASCII digit or ASCII punctuation.
bool token_starts_like_continuation(std::string_view text);
using transcription::first_word_char_is_capital;
using transcription::first_word_char_is_lowercase;
// Begins with white space and holds a word character.
bool starts_new_spoken_unit_after_terminal(std::string_view text);
// Non-empty, no leading white space, holds a word character: a glued piece of a word.
bool token_starts_with_bare_alphanumeric_fragment(std::string_view text);
// Trimmed: none of ".?!", and one character left once ASCII punctuation is trimmed off both
// ends: "(a)" yes, "a." and "ab" no.
bool token_is_single_ascii_letter_without_terminal(std::string_view text);

// ---- Token runs ----

// Some token ends a sentence.
bool tail_stop_tokens_have_terminal(std::span<const TokenTiming> tokens);
// The text ends a sentence, or else the last token does.
bool current_text_or_tokens_end_terminal(std::string_view text, std::span<const TokenTiming> tokens);
// The tokens up to the first sentence end hold 2 to 6 words.
bool first_terminal_unit_is_short_exchange(std::span<const TokenTiming> tokens);
// The first n tokens are a short confident turn: 3 to 6 words, content tokens within 1.75 s,
// their mean probability at least 0.8.
bool compact_supported_turn_slice(std::span<const TokenTiming> tokens, std::size_t n);
// The run opens with a single character followed by a period ("U." or [U][.]).
bool next_starts_initialism_unit(std::span<const TokenTiming> tokens);
// tokens[i - 1] and glued `token` (tokens[i] as the caller sees it; `remaining` tokens from i
// on) are single letters and a period follows the second: a period belongs between them.
bool is_single_letter_initialism_boundary(std::span<const TokenTiming> tokens, std::size_t i, const TokenTiming& token,
                                          std::size_t remaining);
// prev ends with a period that is no sentence end: single letters on both sides ("U." "S"), or a
// stem of at most 5 characters and a glued or co-timed lower-case extension of 1 to 3 letters.
bool is_initialism_or_extension_continuation(const TokenTiming& prev, const TokenTiming& next);
// The same across a row boundary; a last current token of ASCII punctuation only is joined to
// the token before it first.
bool joined_boundary_is_initialism_or_extension_continuation(std::span<const TokenTiming> current,
                                                             std::span<const TokenTiming> next);
// Overload for a next run given by its first token.
bool joined_boundary_is_initialism_or_extension_continuation(std::span<const TokenTiming> current,
                                                             const TokenTiming& next_first);

bool complete_short_terminal_unit_without_interior(std::span<const TokenTiming> run);
bool has_complete_terminal_tail_after_interior_terminal(std::span<const TokenTiming> run);
bool has_strong_long_terminal_tail_after_interior_terminal(std::span<const TokenTiming> run);
std::size_t trailing_phrase_word_count_after_last_interior_terminal(std::span<const TokenTiming> run);

// The current row is a compact multi-sentence turn that owns the boundary: next words >= 7,
// current words 1 to 6, the next row has a sentence end, neither flag set, the current run ends
// a sentence with a tail of 1 or 2 words.
bool compact_multi_terminal_turn_owns_boundary(std::span<const TokenTiming> current, std::size_t current_words,
                                               std::size_t next_words, bool next_has_sentence_end,
                                               bool current_period_cotimed, bool boundary_is_initialism_join);
// The current run does not end a sentence and the next run completes one at once: it opens in
// lower case (or with a lone capital) and reaches a sentence end within 8 tokens and 2.75 s,
// after at least 2 content tokens.
bool nonterminal_terminal_completion_continuation(std::span<const TokenTiming> current,
                                                  std::span<const TokenTiming> next);
// The current run's last "." sits on top of the word before it (co-timed) and the next run
// follows at once.
bool current_terminal_period_is_cotimed_continuation(std::span<const TokenTiming> current,
                                                     std::span<const TokenTiming> next);
// The pause `gap_s` and the confidences at the seam show a real speaker boundary.
bool unfinished_continuation_crosses_materialized_boundary(std::span<const TokenTiming> current,
                                                           std::span<const TokenTiming> next,
                                                           std::size_t current_words, double gap_s);
// next[0, split) is a weakly decoded lower-case tail of the short current row.
bool weak_partial_prefix_crosses_short_current_boundary(std::span<const TokenTiming> current,
                                                        std::span<const TokenTiming> next, std::size_t split,
                                                        std::size_t current_words);
// A compact turn squeezed between two turns of at least 6 words each, close to both.
bool compact_turn_between_long_spans_should_stay_separate(std::optional<std::span<const TokenTiming>> previous,
                                                          std::span<const TokenTiming> current,
                                                          std::span<const TokenTiming> next);
// The current run ends with a short weak lower-case word right before a capitalised next row.
bool current_ends_with_unstable_tail_before_uppercase_continuation(std::span<const TokenTiming> current,
                                                                   std::string_view next_first_text,
                                                                   std::size_t current_words, double gap_s);

// ---- Cut indices ----

// A short weakly decoded opening phrase (1 to 4 words) of a row that starts like a
// continuation; none when there is none.
std::optional<std::size_t> live_continuation_low_confidence_prefix_split_index(std::span<const TokenTiming> run);
// A cut inside a leading number written as several tokens ([3][.][5]) moves to its end. The
// leading run of tokens made of ASCII digits and punctuation counts when it holds a digit.
std::size_t adjust_partial_prefix_split_index_for_leading_numeric_unit(std::span<const TokenTiming> run,
                                                                       std::size_t split);
// split - 1 when the prefix ends with a weak capitalised word that really opens the suffix.
std::size_t adjust_partial_prefix_split_index_for_weak_trailing_new_unit(std::span<const TokenTiming> run,
                                                                         std::size_t split);

}  // namespace qv::diarization::speaker_span_atomizer
