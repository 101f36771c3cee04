// Numbers written by the local model in its answer lines: a whole text that is a decimal float
// (one optional sign, "1.", ".5", "1e3", "inf" are numbers; spaces, "0x1" or "1.5s" are not).
// NaN counts as no number, so that it can never pass a threshold test.
#pragma once

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace qv::speaker {

inline std::optional<float> parse_answer_f32(std::string_view s) {
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double value = 0.0;
    // Through double, so that a value beyond float range becomes infinity, not a failure.
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size() || std::isnan(value)) return std::nullopt;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (std::fabs(value) > std::numeric_limits<float>::max()) return value > 0 ? kInf : -kInf;
    return static_cast<float>(value);
}

}  // namespace qv::speaker
