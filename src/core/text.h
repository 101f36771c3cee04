// Text helpers over UTF-8. Byte-level helpers never split a multi-byte character; Unicode case
// folding and normalisation go through utf8proc. All functions are pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Surrounding ASCII whitespace (space, \t, \n, \r, \f, \v) removed.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// Unicode lower case (simple case mapping, per code point); invalid UTF-8 is lower-cased as
// ASCII and otherwise copied.
std::string to_lower_utf8(std::string_view s);
// Unicode NFC; invalid UTF-8 comes back unchanged.
std::string nfc(std::string_view s);
// NFKC without the default-ignorable characters: full-width, ligature and other compatibility
// forms become their plain letters, and invisible ones (zero-width spaces and joiners, soft
// hyphens, direction marks) vanish, so two spellings that look alike read alike ("ＣＥＯ",
// "ce\u200Bo" and "CEO" are one). Invalid UTF-8 comes back unchanged.
std::string fold_lookalikes(std::string_view s);
// `s` without the bidirectional formatting characters (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069), which make text read in another order than it is stored. Other bytes stay.
std::string strip_bidi_controls(std::string_view s);

// Whether `c` draws as nothing where text is shown: a control character other than the line feed
// and the tab, a format character (zero-width spaces and joiners, the word joiner, the BOM, the soft
// hyphen, the tag characters U+E0000..U+E007F that can spell any ASCII text), a private-use
// character, a non-character or another of Unicode's default-ignorable characters (variation
// selectors, fillers).
bool draws_as_nothing(char32_t c);
// The one rule for text a person approves before it is sent or stored: what it shows is every
// byte it holds. The direction controls are dropped (strip_bidi_controls), every other character
// that draws as nothing is written as "\u{E0063}" and a byte that is not UTF-8 as "\x{FF}", so the
// text shown and the text sent are the same bytes.
std::string shown_as_sent(std::string_view s);
// The number of characters shown_as_sent writes out (invalid bytes included).
std::size_t count_drawn_as_nothing(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Valid UTF-8 kept, and each byte outside it read as Windows-1252 (Latin-1's superset), as a run
// of text pasted from an older program into a UTF-8 file holds it.
std::string utf8_with_cp1252_bytes(std::string_view s);
// `s` with control characters (C0 but tab, DEL, C1) and bytes that are not UTF-8 written as
// \xNN, so text from outside can neither split a log line nor drive a terminal.
std::string escape_for_log(std::string_view s);
// Number of code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view s);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes);
// The longest suffix of at most `max_bytes` bytes that starts on a character boundary.
std::string_view utf8_tail(std::string_view s, std::size_t max_bytes);
// The first `max_chars` code points.
std::string_view take_utf8_chars(std::string_view s, std::size_t max_chars);

// Splits on runs of ASCII whitespace; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);
// Splits on every occurrence of `sep`; keeps empty pieces.
std::vector<std::string_view> split(std::string_view s, char sep);
// Lines split at line feeds, one carriage return before each dropped; a final line feed ends
// the last line rather than starting an empty one, and an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// A count and its noun, the singular for exactly one: "1 proposal", "3 proposals", "0 proposals".
std::string counted(long long n, std::string_view one, std::string_view many);

// For a LIKE pattern with ESCAPE '\': "%", "_" and "\" match themselves.
std::string escape_like(std::string_view s);

}  // namespace qv
