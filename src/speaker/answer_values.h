// Values the local model writes in its answer lines. Numbers: a whole text that is a decimal
// float (one optional sign, "1.", ".5", "1e3", "inf" are numbers; spaces, "0x1" or "1.5s" are
// not); NaN counts as no number, so that it can never pass a threshold test. Quoted texts: from
// a ' or " up to the same quote, or to the end of the line when the model never closed it.
#pragma once

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qv::speaker {

inline std::optional<double> parse_answer_f64(std::string_view s) {
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size() || std::isnan(value)) return std::nullopt;
    return value;
}

inline std::optional<float> parse_answer_f32(std::string_view s) {
    // Through double, so that a value beyond float range becomes infinity, not a failure.
    const auto value = parse_answer_f64(s);
    if (!value) return std::nullopt;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (std::fabs(*value) > std::numeric_limits<float>::max()) return *value > 0 ? kInf : -kInf;
    return static_cast<float>(*value);
}

// The text after a quote at `at`; none when no quote stands there.
inline std::optional<std::string> quoted_value_at(std::string_view text, std::size_t at) {
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
    const std::size_t end = text.find(text[at], at + 1);
    return std::string(text.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1));
}

}  // namespace qv::speaker
