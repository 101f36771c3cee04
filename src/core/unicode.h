// Unicode-aware whitespace and letter tests over UTF-8, for recogniser output where a
// no-break space or a non-Latin word must count like its ASCII cousin. Invalid bytes are never
// whitespace and never letters. All functions are pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The White_Space property: ASCII space and controls \t..\r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c);
// Letters (all L categories) and numbers (Nd, Nl, No).
bool is_unicode_alphanumeric(char32_t c);
// Letters only (all L categories).
bool is_unicode_alphabetic(char32_t c);
// The Alphabetic property: the letters plus the marks and symbols Unicode counts as alphabetic
// (Indic vowel signs, circled letters, letter numbers). A lone combining accent is not.
bool has_alphabetic_property(char32_t c);
// has_alphabetic_property or a number (Nd, Nl, No): what counts as a word character when texts
// of two decodes are compared.
bool is_alphabetic_or_numeric(char32_t c);
// The Lowercase and Uppercase properties: the Ll and Lu letters plus the other characters Unicode
// counts as cased that way (U+00AA, the circled letters, the Roman numerals). Title-case letters
// (U+01C5), digits and uncased letters are neither.
bool is_unicode_lowercase(char32_t c);
bool is_unicode_uppercase(char32_t c);
// Appends the full lower-case mapping of `c` in UTF-8: U+0130 becomes "i" and U+0307, every
// other cased character its single lower-case form, anything else itself. A value that is no
// character appends U+FFFD.
void append_lowercase_full(std::string& out, char32_t c);
// Appends the full upper-case mapping of `c` in UTF-8, the multi-character ones included
// ("\u00DF" becomes "SS"); anything uncased as itself, a value that is no character as U+FFFD.
void append_uppercase_full(std::string& out, char32_t c);
// The text with every character lower-cased by append_lowercase_full; an invalid byte becomes
// U+FFFD.
std::string to_lower_full(std::string_view s);
// The text with every character upper-cased by append_uppercase_full; an invalid byte becomes
// U+FFFD.
std::string to_upper_full(std::string_view s);

// Surrounding Unicode whitespace removed.
std::string_view trim_unicode(std::string_view s);
// Splits on runs of Unicode whitespace; no empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);
// The number of pieces split_unicode_whitespace would give, without making them.
std::size_t count_unicode_words(std::string_view s);
// The number of those pieces that hold a letter or digit (has_alphanumeric): "we need — to" is
// 3, "well-known" 1.
std::size_t count_alphanumeric_words(std::string_view s);
// Only the letters and numbers of `s`, in order.
std::string keep_alphanumeric(std::string_view s);
// Some character of `s` is_alphabetic_or_numeric: the text is more than spacing, punctuation and
// symbols.
bool has_alphanumeric(std::string_view s);

}  // namespace qv
