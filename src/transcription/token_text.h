// What a row's tokens say beyond their words: whether a text or token ends a sentence, whether a
// token may open a row, how many words tokens hold, and how sure the recogniser was of the row.
// The one home of these tests; a file needing one uses it rather than writing its own, so every
// pass agrees on where sentences end and rows start.
// Thread rule: pure.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "transcription/segment.h"

namespace qv::transcription {

// Whether the last character before trailing Unicode white space is one of the ASCII `marks`.
bool ends_with_one_of(std::string_view text, std::string_view marks);
// A terminal mark: ".", "!" or "?" (U+2026 and full-width marks are none).
bool ends_with_terminal_mark(std::string_view text);
bool token_ends_sentence(const TokenTiming& token);
// The (already trimmed) text ends in ".", "!" or "?" once closing quotes, apostrophes and
// brackets at its end are looked past; a text of closing characters only does not.
bool ends_sentence_past_closing_marks(std::string_view trimmed);

// ---- Where a row may start. The rules differ on purpose: each pass stores rows cut by its own,
// and changing one moves the rows of that pass.

// The first character past a leading Unicode space and any opening quotes or brackets ("'([{);
// none without the leading space, where the token continues the word before it.
std::optional<char32_t> spaced_row_start_char(std::string_view text);
// What that character is (live system rows): a letter or digit of any script; A-Z or 0-9; a-z;
// A-Z. Only ASCII for the cased forms, as the live lane's cut rules were tuned on them.
bool spaced_start_is_word_char(std::string_view text);
bool spaced_start_is_ascii_capital_or_digit(std::string_view text);
bool spaced_start_is_ascii_lowercase(std::string_view text);
bool spaced_start_is_ascii_capital(std::string_view text);
// The first character is a space, an ASCII punctuation mark or a capital of any script (gap
// spans of a whole decode: a glued capital may open one).
bool starts_with_space_punctuation_or_capital(std::string_view text);
// The first character with the Unicode alphabetic property is a capital; digits and marks before
// it are passed over (reconciling rows with a whole decode).
bool first_letter_is_capital(std::string_view text);
// The first letter or digit is a capital / lower-case letter of any script; none when a digit
// comes first (speaker spans).
bool first_word_char_is_capital(std::string_view text);
bool first_word_char_is_lowercase(std::string_view text);
// The text holds a visible character and opens with a space or an ASCII punctuation mark (the
// rescue of a stop's tail: a lower-case word after a space still starts a row there).
bool starts_with_space_or_punctuation(std::string_view text);

// ---- Words. The text-only counts of white-space pieces are core/unicode.h's
// (count_unicode_words, count_alphanumeric_words).

// Lexical words: runs of letters and digits, where apostrophes (' or U+2019) between two of them
// do not end the word. "don't" and "it’s" are one word, "well-known" and "5 p.m." two and three,
// "--" none. The token form reads the token texts as one stream.
std::size_t lexical_word_count(std::string_view text);
std::size_t lexical_word_count(std::span<const TokenTiming> tokens);
// count_alphanumeric_words of each token's text, summed: a word split across two tokens counts
// once in each.
std::size_t alphanumeric_words_per_token(std::span<const TokenTiming> tokens);

// The mean of the tokens' probabilities, summed in double; 0 for no tokens.
double mean_token_prob(std::span<const TokenTiming> tokens);

}  // namespace qv::transcription
