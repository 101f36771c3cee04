// Text routines of the live cards pipeline: which card a line of the coaching reply opens, the
// labels and filler stripped from a card's headline or detail, and the prompt lines made from
// topic and commitment rows. All functions are pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::meeting {

// Card kinds: an "ANSWER:" block becomes "suggest", "SUGGEST:" becomes "anticipate".
inline constexpr std::string_view kCardSuggest = "suggest";
inline constexpr std::string_view kCardAnticipate = "anticipate";
inline constexpr std::string_view kCardAlert = "alert";

struct CardLine {
    std::string_view kind;
    std::string rest;   // the line after its label
    bool operator==(const CardLine&) const = default;
};

// The card a line opens: "ANSWER:", "SUGGEST:" or "ALERT:" in three exact spellings (upper,
// capitalised, lower; rest trimmed), or the same words in any case after a "- " or "* " bullet
// (rest as it stands). None for any other line.
std::optional<CardLine> detect_card_type(std::string_view line);

// The text trimmed, with leading "Headline:", "Card:", "Detail:", "Commitment:", "Here's",
// "Here is" and "The " labels removed in that order (each as often as it repeats), trimmed
// again. No trimming between labels, so a space stops the later ones.
std::string strip_card_preamble(std::string_view text);

// Every topic's "topic_name" that is a string, in order.
std::vector<std::string> topic_names(const std::vector<nlohmann::json>& topics);

// "- owner → description" for the first `limit` commitments that have both as strings; the
// others still count toward the limit.
std::vector<std::string> open_commitment_lines(const std::vector<nlohmann::json>& commitments, std::size_t limit);

}  // namespace qv::meeting
