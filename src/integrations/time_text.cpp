#include "integrations/time_text.h"

#include <fmt/format.h>

namespace qv::integrations {
namespace {

bool time_text_digits(std::string_view s, std::initializer_list<std::size_t> positions) {
    for (std::size_t i : positions)
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
    if (text.size() < 20 || !time_text_digits(text, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) ||
        text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const char sep = text[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    std::size_t pos = 19;
    if (text[pos] == '.') {
        const std::size_t digits = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == digits) return std::nullopt;
    }
    std::string normalised(text);
    normalised[10] = 'T';
    if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        normalised[pos] = 'Z';
    } else if (pos + 6 != text.size() || (text[pos] != '+' && text[pos] != '-') || text[pos + 3] != ':' ||
               !time_text_digits(text, {pos + 1, pos + 2, pos + 4, pos + 5})) {
        return std::nullopt;
    }
    return parse_sqlite_utc(normalised);
}

std::string to_rfc3339_utc(SystemTime t) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    std::string fraction;
    if (nanos % 1'000'000 == 0 && nanos != 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0 && nanos != 0) fraction = fmt::format(".{:06}", nanos / 1'000);
    else if (nanos != 0) fraction = fmt::format(".{:09}", nanos);
    std::string out = to_sqlite_utc(secs);
    out[10] = 'T';
    return out + fraction + "+00:00";
}

std::string to_rfc3339_seconds(SystemTime t) {
    std::string out = to_sqlite_utc(t);
    out[10] = 'T';
    return out + "Z";
}

}  // namespace qv::integrations
