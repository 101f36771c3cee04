/*
 * Turns percent escapes into raw bytes in one left-to-right pass, giving up on the whole text at
 * the first bad escape.
 */
#include "core/percent.h"

namespace qv {
namespace {

int percent_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = percent_hex_digit(s[i + 1]), lo = percent_hex_digit(s[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Decoded bytes are not scanned again, so
        // "%2525" becomes "%25".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace qv
