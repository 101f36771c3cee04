#include "core/code_points.h"

#include <algorithm>

#include <utf8proc.h>

#include "core/unicode.h"

namespace qv {
namespace {

// U+FFFD, what a broken UTF-8 sequence reads as.
constexpr char32_t kCodePointReplacement = 0xFFFD;

bool code_point_is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Start of the character that ends at `end` (exclusive); a stray continuation byte stands alone.
std::size_t code_point_start_before(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    std::size_t back = 0;
    while (i > 0 && code_point_is_continuation(s[i]) && back < 3) --i, ++back;
    char32_t cp = 0;
    if (code_point_at(s, i, cp) == end - i) return i;
    return end - 1;
}

}  // namespace

std::size_t code_point_at(std::string_view s, std::size_t i, char32_t& out) {
    // Most recogniser text is ASCII; skip the decoder for it.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
        out = static_cast<char32_t>(s[i]);
        return 1;
    }
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0 || cp < 0) {
        out = kCodePointReplacement;
        return 1;
    }
    out = static_cast<char32_t>(cp);
    return static_cast<std::size_t>(n);
}

std::u32string code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        i += code_point_at(s, i, cp);
        out.push_back(cp);
    }
    return out;
}

std::optional<char32_t> first_code_point(std::string_view s) {
    if (s.empty()) return std::nullopt;
    char32_t cp = 0;
    code_point_at(s, 0, cp);
    return cp;
}

std::optional<char32_t> last_code_point(std::string_view s) {
    if (s.empty()) return std::nullopt;
    char32_t cp = 0;
    code_point_at(s, code_point_start_before(s, s.size()), cp);
    return cp;
}

std::string_view trim_start_unicode(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t n = code_point_at(s, i, cp);
        if (!is_unicode_whitespace(cp)) break;
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_end_unicode(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = code_point_start_before(s, end);
        char32_t cp = 0;
        code_point_at(s, start, cp);
        if (!is_unicode_whitespace(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim_non_alphanumeric(std::string_view s) {
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = 0;
        const std::size_t n = code_point_at(s, i, c);
        if (is_unicode_alphanumeric(c)) {
            begin = std::min(begin, i);
            end = i + n;
        }
        i += n;
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

std::string_view last_utf8_chars(std::string_view s, std::size_t max_chars) {
    std::size_t start = s.size();
    for (std::size_t count = 0; start > 0 && count < max_chars; ++count) start = code_point_start_before(s, start);
    return s.substr(start);
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace qv
