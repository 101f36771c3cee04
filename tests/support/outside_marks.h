// Outside-content blocks as a test compares them: each block's random mark replaced by a plain
// pair, once the block is checked to close with its own mark.
//
//   EXPECT_EQ(shown_marks(prompt), "Notes:\n<outside source=\"the meeting's notes\">\nNo notes yet\n</outside>");
#pragma once

#include <regex>
#include <string>

namespace qv::test {

// `text` with the marks of each outside-content block shown as <outside source="..."> and
// </outside>, once every block is checked to close with its own random mark.
inline std::string shown_marks(const std::string& text) {
    static const std::regex kOpen(R"re(<outside-content mark="([0-9a-f-]{13})" source="([^"\n]*)">\n)re");
    std::string out;
    std::size_t at = 0;
    std::smatch m;
    for (auto from = text.cbegin(); std::regex_search(from, text.cend(), m, kOpen); from = text.cbegin() + at) {
        const auto body = static_cast<std::size_t>(m[0].second - text.cbegin());
        const std::string close = "\n</outside-content mark=\"" + m[1].str() + "\">";
        const auto end = text.find(close, body);
        if (end == std::string::npos) return "unclosed mark in: " + text;
        out.append(text, at, static_cast<std::size_t>(m[0].first - text.cbegin()) - at);
        out += "<outside source=\"" + m[2].str() + "\">\n" + text.substr(body, end - body) + "\n</outside>";
        at = end + close.size();
    }
    return out + text.substr(at);
}

}  // namespace qv::test
