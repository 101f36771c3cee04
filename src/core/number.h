// Strict unsigned decimal parsing for numbers found in file names and tool output: an optional
// leading '+', then digits only (leading zeros allowed), no surrounding space, no overflow.
// Counters that stop at their maximum instead of wrapping. The shortest decimal form of a double.
#pragma once

#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T out{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return out;
}

template <std::unsigned_integral T>
void saturating_increment(T& counter) {
    if (counter != std::numeric_limits<T>::max()) ++counter;
}

template <std::unsigned_integral T>
T saturating_add(T a, T b) {
    return b > std::numeric_limits<T>::max() - a ? std::numeric_limits<T>::max() : T(a + b);
}

// The shortest decimal that reads back as the same double, never in exponent form: 0.0 gives
// "0", 1e-7 gives "0.0000001".
inline std::string shortest_decimal(double v) {
    char buf[400];   // holds the fixed form of any double (at most about 330 characters)
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string();
}

}  // namespace qv
