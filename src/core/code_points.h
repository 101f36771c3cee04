// Character-level access to UTF-8 text for rules that look at the first or last character of a
// word or count characters from the end. An invalid byte reads as U+FFFD, which is neither
// whitespace nor a letter. All functions are pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The character that starts at byte `i` (below s.size()) goes to `out`; returns its byte length.
// An invalid byte reads as U+FFFD of length 1. Walks a text without allocating.
std::size_t code_point_at(std::string_view s, std::size_t i, char32_t& out);
// Every character of `s` in order.
std::u32string code_points(std::string_view s);
std::optional<char32_t> first_code_point(std::string_view s);
std::optional<char32_t> last_code_point(std::string_view s);

// Leading or trailing Unicode whitespace removed (the White_Space set of unicode.h).
std::string_view trim_start_unicode(std::string_view s);
std::string_view trim_end_unicode(std::string_view s);
// The characters at either end that are neither letters nor numbers (unicode.h's
// is_unicode_alphanumeric) removed; "" when none is left.
std::string_view trim_non_alphanumeric(std::string_view s);

// The 32 printable ASCII characters that are neither letters, digits nor the space.
constexpr bool is_ascii_punctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// `c` appended as UTF-8; a surrogate half or a value past U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The last `max_chars` characters of `s`; the cut falls on a character boundary.
std::string_view last_utf8_chars(std::string_view s, std::size_t max_chars);

}  // namespace qv
