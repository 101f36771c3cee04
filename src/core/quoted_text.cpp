/*
 * Walks the text one code point at a time and writes a quoted copy in which invisible or ambiguous
 * characters appear as escapes.
 */
#include "core/quoted_text.h"

#include <cstdint>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "core/code_points.h"

namespace qv {
namespace {

bool quoted_needs_escape(char32_t c) {
    // The plain space passes here, while U+00A0 and other wider spaces are escaped below as
    // separators.
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    if (c > 0x10FFFF) return true;
    const auto cp = static_cast<UChar32>(c);
    switch (u_charType(cp)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            // A combining mark would merge with the character before it, even with the opening
            // quote.
            return u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
    }
}

}  // namespace

std::string quoted_text(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = 0;
        const std::size_t n = code_point_at(s, i, c);
        switch (c) {
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (quoted_needs_escape(c) || (c == 0xFFFD && n == 1)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace qv
