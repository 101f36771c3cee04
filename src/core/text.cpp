/*
 * Cuts, compares, checks and escapes UTF-8 text. Validation, replacement, escaping and counting
 * step through the text with text_seq_len and treat a byte it rejects as a unit of its own, so bad
 * input cannot stall their loops. Case mapping and normalisation go through utf8proc, after
 * is_valid_utf8 has accepted the input. The functions that return string_views point into the
 * caller's bytes, which must outlive the result.
 */
#include "core/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/code_points.h"

namespace qv {
namespace {

// Fixed to six ASCII characters, whatever the locale. The bytes of a multi-byte character are all
// 0x80 or higher and cannot match, so trimming and splitting never cut through one.
bool text_is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Length of the valid UTF-8 sequence at s[i], or 0 if it is not valid.
std::size_t text_seq_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    // The lead byte gives the length and the first bits, each later byte six more. E2 82 AC starts
    // as 0x2, becomes 0x82 and ends as 0x20AC.
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
    // `s`.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    if (cp > 0x10FFFF) return 0;
    return n;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && text_is_space(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && text_is_space(static_cast<unsigned char>(s[n - 1]))) --n;
    return s.substr(0, n);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Bytes of multi-byte characters lie outside A to Z and pass unchanged, so this works on any
// input, valid UTF-8 or not.
std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // Folding ASCII letters keeps the length, so texts of different sizes cannot be equal.
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string to_lower_utf8(std::string_view s) {
    if (!is_valid_utf8(s)) return to_lower_ascii(s);
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) break;
        // Four bytes is the longest UTF-8 form. The lower-case letter can differ in length from
        // the original, so `m` and `n` are kept apart: the Kelvin sign U+212A takes three bytes
        // and its lower case, k, takes one.
        utf8proc_uint8_t buf[4];
        utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
        p += n;
        left -= n;
    }
    return out;
}

namespace {

// `s` through utf8proc_map with `options`; unchanged when it is not UTF-8 or cannot be mapped.
std::string text_mapped(std::string_view s, int options) {
    if (!is_valid_utf8(s)) return std::string(s);
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                      static_cast<utf8proc_ssize_t>(s.size()), &out,
                                      static_cast<utf8proc_option_t>(options));
    if (n < 0) return std::string(s);
    // utf8proc_map allocates the result with malloc and leaves it to the caller; the guard frees
    // it even if building the string throws.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> guard(out, &std::free);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool text_is_bidi_control(utf8proc_int32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// The letter e followed by U+0301 becomes the single U+00E9, so both spellings compare equal.
std::string nfc(std::string_view s) { return text_mapped(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

std::string fold_lookalikes(std::string_view s) {
    return text_mapped(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_IGNORE);
}

std::string strip_bidi_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        utf8proc_int32_t c = -1;
        utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                              static_cast<utf8proc_ssize_t>(s.size() - i), &c);
        if (n <= 0) n = 1;   // an invalid byte is kept as it is
        // For an invalid byte `c` is negative and matches none of the ranges.
        if (!text_is_bidi_control(c)) out.append(s.substr(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
    }
    return out;
}

bool draws_as_nothing(char32_t c) {
    // Both are in the control category, so they must be let through before the switch. A carriage
    // return is not exempt.
    if (c == U'\n' || c == U'\t') return false;
    if (c > 0x10FFFF) return true;
    const auto cp = static_cast<utf8proc_int32_t>(c);
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CS:
            return true;
        // Unassigned code points also land here; the range and property tests below decide on
        // them.
        default:
            break;
    }
    // Non-characters and the default-ignorable set (unassigned ones included: a later Unicode draws
    // them as nothing too).
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return true;
    // The test above takes the last two code points of every plane by its mask: 0x1FFFE & 0xFFFE
    // is 0xFFFE. Here the block U+E0000 to U+E0FFF counts as a whole, whether or not a code point
    // in it is assigned.
    return utf8proc_get_property(cp)->ignorable || (c >= 0xE0000 && c <= 0xE0FFF);
}

namespace {

// Calls `each(bytes, code point or -1 for an invalid byte)` for every character of `s`.
template <class Each>
void text_each_char(std::string_view s, Each each) {
    // Every byte of `s` reaches `each` exactly once and in order, so a caller that appends what it
    // gets rebuilds the text. An invalid sequence goes byte by byte: E2 82 at the end of the text
    // gives two calls with -1.
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = text_seq_len(s, i);
        if (n == 0) {
            each(s.substr(i, 1), -1);
            ++i;
            continue;
        }
        utf8proc_int32_t c = -1;
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), static_cast<utf8proc_ssize_t>(n), &c);
        each(s.substr(i, n), c);
        i += n;
    }
}

}  // namespace

std::string shown_as_sent(std::string_view s) {
    // The strip comes before the decoding because removing a direction control can bring the bytes
    // on its two sides together into one character.
    const std::string kept = strip_bidi_controls(s);
    std::string out;
    out.reserve(kept.size());
    text_each_char(kept, [&](std::string_view bytes, utf8proc_int32_t c) {
        if (c < 0)
            out += fmt::format("\\x{{{:02X}}}", static_cast<unsigned char>(bytes[0]));
        else if (draws_as_nothing(static_cast<char32_t>(c)))
            out += fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(c));
        else
            out.append(bytes);
    });
    return out;
}

std::size_t count_drawn_as_nothing(std::string_view s) {
    std::size_t n = 0;
    // Strips and classifies just as shown_as_sent does; the two must change together or the count
    // no longer matches the text shown. The temporary string lives until text_each_char returns.
    text_each_char(strip_bidi_controls(s), [&](std::string_view, utf8proc_int32_t c) {
        if (c < 0 || draws_as_nothing(static_cast<char32_t>(c))) ++n;
    });
    return n;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = text_seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = text_seq_len(s, i);
        if (n == 0) {
            // U+FFFD in UTF-8, once per rejected byte: a euro sign cut to E2 82 gives two of them,
            // so the result can be longer than `s`.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string utf8_with_cp1252_bytes(std::string_view s) {
    // Windows-1252's 0x80-0x9F; the five it leaves undefined read as U+FFFD.
    static constexpr char32_t kHigh[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = text_seq_len(s, i);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        const auto byte = static_cast<unsigned char>(s[i++]);
        // text_seq_len accepts every byte below 0x80, so the index cannot go below zero. Byte 0x93
        // is entry 19, U+201C; 0xE9 is past the table and stands for U+00E9 itself.
        append_utf8(out, byte < 0xA0 ? kHigh[byte - 0x80] : char32_t{byte});
    }
    return out;
}

std::string escape_for_log(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = text_seq_len(s, i);
        // U+0080..U+009F are the two bytes C2 80..C2 9F.
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
        // A C1 control is valid UTF-8 and is written as both its bytes: U+0085 becomes \xc2\x85. A
        // line feed becomes \x0a.
        if (n == 0 || (n == 1 && ((c < 0x20 && c != '\t') || c == 0x7F)) || c1) {
            for (std::size_t k = 0; k < (n == 0 ? 1 : n); ++k)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i + k]));
            i += n == 0 ? 1 : n;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        std::size_t n = text_seq_len(s, i);
        i += n == 0 ? 1 : n;
    }
    return count;
}

std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // `s` is longer than the limit here, so s[end] exists. With "a€" (61 E2 82 AC) and a limit of
    // 3, `end` goes from 3 back to 1 and leaves "a".
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the character that crosses the limit.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string_view utf8_tail(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // Moves forward, not back, so the limit holds: "a€" with a limit of 2 starts at byte 2, skips
    // both continuation bytes and gives an empty text.
    std::size_t start = s.size() - max_bytes;
    while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
    return s.substr(start);
}

std::string_view take_utf8_chars(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < max_chars; ++count) {
        std::size_t n = text_seq_len(s, i);
        i += n == 0 ? 1 : n;
    }
    return s.substr(0, i);
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && text_is_space(static_cast<unsigned char>(s[i]))) ++i;
        std::size_t start = i;
        while (i < s.size() && !text_is_space(static_cast<unsigned char>(s[i]))) ++i;
        // `i` equals `start` only when the text ends in whitespace, which must not add an empty
        // piece.
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Runs one step past the last byte so that the end of the text closes the last piece: "a,"
    // gives "a" and "", and an empty text gives one empty piece.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    if (s.empty()) return out;
    out.reserve(static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1);
    for (std::size_t start = 0; start < s.size();) {
        auto end = s.find('\n', start);
        if (end == std::string_view::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        // After a last line without a line feed this is one past the size, which ends the loop as
        // well. "a\n\nb\n" gives "a", "" and "b".
        start = end + 1;
    }
    for (auto& line : out)
        if (line.ends_with('\r')) line.remove_suffix(1);
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string counted(long long n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    // An empty `from` would be found again at the same position each time, and the loop would not
    // end.
    if (from.empty()) return std::string(s);
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        // The search goes on in `s` behind the hit, not in the output, so `to` may contain `from`.
        // Replacing "aa" by "b" in "aaa" gives "ba".
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::string escape_like(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // The backslash needs its own escape, or it would act on the character after it. "50%"
        // becomes "50\%".
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace qv
