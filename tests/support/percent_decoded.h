// Percent-encoded text decoded, as a test reads what reached a host of its own: an address's
// path or query, or (`plus_is_space`) a form body.
#pragma once

#include <string>
#include <string_view>

namespace qv::test {

inline std::string percent_decoded(std::string_view s, bool plus_is_space = false) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += plus_is_space && s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

}  // namespace qv::test
