#include "meeting/briefing_sections.h"

#include <vector>

#include "core/text.h"

namespace qv::meeting {
namespace {

constexpr std::string_view kTriangle = "\xE2\x96\xB8";   // ▸

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::string_view> briefing_heading(std::string_view line) {
    const auto t = trim(line);
    if (!starts(t, std::string(kTriangle) + " ") && !starts(t, "# ") && !starts(t, "## ") && !starts(t, "### "))
        return std::nullopt;
    std::string_view rest = t;
    while (!rest.empty()) {
        if (rest.front() == ' ' || rest.front() == '#') rest.remove_prefix(1);
        else if (starts(rest, kTriangle)) rest.remove_prefix(kTriangle.size());
        else break;
    }
    return rest;
}

std::string remove_briefing_sections(std::string_view briefing, std::string_view title) {
    const std::string wanted = to_lower_utf8(title);
    std::vector<std::string> kept;
    bool removing = false;
    for (auto line : split_lines(briefing)) {
        if (auto heading = briefing_heading(line)) {
            const std::string h = to_lower_utf8(*heading);
            removing = h.find(wanted) != std::string::npos || wanted.find(h) != std::string::npos;
            if (removing) continue;
        } else if (removing) {
            continue;
        }
        kept.emplace_back(line);
    }
    return join(kept, "\n");
}

}  // namespace qv::meeting
