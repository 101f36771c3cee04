#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <utf8proc.h>

#include "core/text.h"
#include "core/code_points.h"

namespace qv {
namespace {

// Calls fn(code point or -1 for an invalid byte, byte offset, byte length) for each character.
template <class F>
void unicode_each(std::string_view s, F&& fn) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII needs no decoding; prose is mostly ASCII.
        if (p[i] < 0x80) {
            if (!fn(static_cast<utf8proc_int32_t>(p[i]), i, std::size_t{1})) return;
            ++i;
            continue;
        }
        utf8proc_int32_t cp = -1;
        utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n <= 0) {
            cp = -1;
            n = 1;
        }
        if (!fn(cp, i, static_cast<std::size_t>(n))) return;
        i += static_cast<std::size_t>(n);
    }
}

bool unicode_space_cp(utf8proc_int32_t cp) {
    if (cp >= 0 && cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    return cp >= 0 && is_unicode_whitespace(static_cast<char32_t>(cp));
}

// The number categories Nd, Nl and No (below U+110000).
bool unicode_is_number(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// The text with each character mapped by `append_mapped`; ASCII letters from `first` ('A' or
// 'a') shifted by `shift` without the table; an invalid byte becomes U+FFFD.
std::string unicode_map_case(std::string_view s, void (*append_mapped)(std::string&, char32_t), char first,
                             int shift) {
    std::string out;
    out.reserve(s.size());
    unicode_each(s, [&](utf8proc_int32_t cp, std::size_t, std::size_t) {
        if (cp >= 0 && cp < 0x80)
            out.push_back(static_cast<char>(cp >= first && cp <= first + 25 ? cp + shift : cp));
        else append_mapped(out, cp < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(cp));
        return true;
    });
    return out;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_unicode_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    if (c > 0x10FFFF) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
            return true;
        default:
            return false;
    }
}

bool is_unicode_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    return c <= 0x10FFFF && (is_unicode_alphabetic(c) || unicode_is_number(c));
}

// ICU for the binary properties below, because utf8proc knows only the general categories, which
// miss the alphabetic marks and the characters that are cased without being Ll or Lu letters.
bool has_alphabetic_property(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphabetic_or_numeric(char32_t c) {
    if (c < 0x80) return has_alphabetic_property(c) || (c >= U'0' && c <= U'9');
    return c <= 0x10FFFF && (has_alphabetic_property(c) || unicode_is_number(c));
}

bool is_unicode_lowercase(char32_t c) {
    if (c < 0x80) return c >= U'a' && c <= U'z';
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_unicode_uppercase(char32_t c) {
    if (c < 0x80) return c >= U'A' && c <= U'Z';
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

void append_lowercase_full(std::string& out, char32_t c) {
    // The one unconditional lower-case mapping longer than one character (SpecialCasing).
    if (c == 0x130) {
        out += "i\xCC\x87";
        return;
    }
    bool valid = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    utf8proc_int32_t cp = valid ? utf8proc_tolower(static_cast<utf8proc_int32_t>(c)) : 0xFFFD;
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// ICU, because utf8proc maps upper case one character to one.
void append_uppercase_full(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= U'a' && c <= U'z' ? c - 32 : c));
        return;
    }
    const bool valid = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    UChar in[2];
    int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, valid ? static_cast<UChar32>(c) : 0xFFFD);
    UChar upper[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToUpper(upper, 8, in, in_len, "", &status);
    char utf8[32];
    int32_t written = 0;
    if (U_SUCCESS(status)) u_strToUTF8(utf8, sizeof utf8, &written, upper, n, &status);
    if (U_FAILURE(status)) {
        out += "\xEF\xBF\xBD";
        return;
    }
    out.append(utf8, static_cast<std::size_t>(written));
}

std::string to_lower_full(std::string_view s) { return unicode_map_case(s, &append_lowercase_full, 'A', 32); }

std::string to_upper_full(std::string_view s) { return unicode_map_case(s, &append_uppercase_full, 'a', -32); }

std::string_view trim_unicode(std::string_view s) { return trim_end_unicode(trim_start_unicode(s)); }

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    bool in_piece = false;
    unicode_each(s, [&](utf8proc_int32_t cp, std::size_t at, std::size_t) {
        bool space = unicode_space_cp(cp);
        if (space && in_piece) {
            out.push_back(s.substr(start, at - start));
            in_piece = false;
        } else if (!space && !in_piece) {
            start = at;
            in_piece = true;
        }
        return true;
    });
    if (in_piece) out.push_back(s.substr(start));
    return out;
}

std::size_t count_alphanumeric_words(std::string_view s) {
    std::size_t n = 0;
    for (std::string_view piece : split_unicode_whitespace(s))
        if (has_alphanumeric(piece)) ++n;
    return n;
}

std::size_t count_unicode_words(std::string_view s) {
    std::size_t words = 0;
    bool in_piece = false;
    unicode_each(s, [&](utf8proc_int32_t cp, std::size_t, std::size_t) {
        bool space = unicode_space_cp(cp);
        if (!space && !in_piece) ++words;
        in_piece = !space;
        return true;
    });
    return words;
}

std::string keep_alphanumeric(std::string_view s) {
    std::string out;
    unicode_each(s, [&](utf8proc_int32_t cp, std::size_t at, std::size_t len) {
        if (cp >= 0 && is_unicode_alphanumeric(static_cast<char32_t>(cp))) out.append(s.substr(at, len));
        return true;
    });
    return out;
}

bool has_alphanumeric(std::string_view s) {
    bool found = false;
    unicode_each(s, [&](utf8proc_int32_t cp, std::size_t, std::size_t) {
        found = cp >= 0 && is_alphabetic_or_numeric(static_cast<char32_t>(cp));
        return !found;
    });
    return found;
}

}  // namespace qv
