// The strict JSON form of a review answer, read by the split-sibling and the boundary review:
// a bracketed region of the answer text holding an array of decision objects, or an object
// whose "decisions" member is that array.
//
//   {"id":"C1","verdict":"SPLIT","token_index":17,"confidence":0.86,"reason":"reply starts"}
//
// "id" and "verdict" are required strings, "confidence" a number or null, "reason" a string or
// null, and, when the review reads it, "token_index" a non-negative integer or null. Other keys
// are ignored. A key the records read given twice in one object makes the answer unreadable: a
// model that repeats "verdict" has said two things. Values are taken as written: the id is
// matched exactly, the verdict word and the confidence are judged by the review.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::speaker::review_decision_json {

struct StrictDecision {
    std::string id;
    std::string verdict;
    std::optional<std::uint64_t> token_index;   // read only when the review asks for it
    std::optional<double> confidence;
    std::optional<std::string> reason;
    bool operator==(const StrictDecision&) const = default;
};

// The decisions of a region, also an empty list, or one of "decision JSON: <reader message>"
// (not JSON), "decision array: <why>" (an array of something else) and "decision envelope:
// <why>" (neither an array nor an object with a "decisions" array of decisions).
Result<std::vector<StrictDecision>> read_strict_decisions(std::string_view region, bool with_token_index);

// The pieces, for answers that carry the envelope elsewhere (a tool call's arguments): the
// strict parse of a text, and the decisions of a parsed envelope.
Result<nlohmann::ordered_json> parse_strict(std::string_view text, bool with_token_index);
Result<std::vector<StrictDecision>> read_strict_envelope(const nlohmann::ordered_json& value, bool with_token_index);

}  // namespace qv::speaker::review_decision_json
