#include "meeting/card_text.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/unicode.h"

namespace qv::meeting {
namespace {

// Lower-case labels; alone they match in three exact spellings, after a bullet in any case.
struct CardLabel {
    std::string_view label;
    std::string_view kind;
};

constexpr std::array<CardLabel, 3> kCardLabels{{
    {"answer:", kCardSuggest},
    {"suggest:", kCardAnticipate},
    {"alert:", kCardAlert},
}};

// The label as written upper-case, capitalised or lower-case, nothing in between.
bool card_label_at_start(std::string_view t, std::string_view lower_label) {
    if (t.size() < lower_label.size()) return false;
    const std::string_view head = t.substr(0, lower_label.size());
    std::string upper(lower_label), capital(lower_label);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    capital[0] = upper[0];
    return head == lower_label || head == upper || head == capital;
}

constexpr std::array<std::string_view, 16> kCardPreambles{
    "Headline:", "headline:", "HEADLINE:", "Card:",   "card:",   "Detail:", "detail:", "DETAIL:",
    "Commitment:", "commitment:", "Here's", "here's", "Here is", "here is", "The ",    "the "};

}  // namespace

std::optional<CardLine> detect_card_type(std::string_view line) {
    const std::string_view t = trim_unicode(line);
    for (const auto& l : kCardLabels)
        if (card_label_at_start(t, l.label))
            return CardLine{l.kind, std::string(trim_unicode(t.substr(l.label.size())))};
    // The bullet forms: ASCII case is enough, every label character is ASCII.
    if (t.size() < 2 || (t[0] != '-' && t[0] != '*') || t[1] != ' ') return std::nullopt;
    for (const auto& l : kCardLabels) {
        const std::size_t n = 2 + l.label.size();
        if (t.size() >= n && iequals_ascii(t.substr(2, l.label.size()), l.label))
            return CardLine{l.kind, std::string(t.substr(n))};
    }
    return std::nullopt;
}

std::string strip_card_preamble(std::string_view text) {
    std::string_view t = trim_unicode(text);
    for (std::string_view prefix : kCardPreambles)
        while (t.starts_with(prefix)) t.remove_prefix(prefix.size());
    return std::string(trim_unicode(t));
}

std::vector<std::string> topic_names(const std::vector<nlohmann::json>& topics) {
    std::vector<std::string> out;
    for (const auto& t : topics) {
        if (!t.is_object()) continue;
        if (auto it = t.find("topic_name"); it != t.end() && it->is_string()) out.push_back(it->get<std::string>());
    }
    return out;
}

std::vector<std::string> open_commitment_lines(const std::vector<nlohmann::json>& commitments, std::size_t limit) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < commitments.size() && i < limit; ++i) {
        const auto& c = commitments[i];
        if (!c.is_object()) continue;
        auto owner = c.find("owner");
        auto description = c.find("description");
        if (owner == c.end() || description == c.end() || !owner->is_string() || !description->is_string()) continue;
        out.push_back(fmt::format("- {} \u2192 {}", owner->get_ref<const std::string&>(),
                                  description->get_ref<const std::string&>()));
    }
    return out;
}

}  // namespace qv::meeting
