// The label review answer format: how the final re-pass's label and boundary reviews read the
// local model's answer to a request of numbered cases ("C1", "C2", ...). A small model answers
// in one of two shapes, and both are read:
//
//   decision lines    C1 SAME_PREV 0.91 continues the sentence
//                     **C2**: keep (83%) - different voice
//   JSON decisions    [{"id":"C1","verdict":"SAME_PREV","confidence":0.91,"reason":"..."}]
//                     {"decisions":[...]}, also inside a ```json fence
//
// The answer text is the chat completion's message content, or its reasoning content when the
// content is blank. The first "[" or "{" of that text decides: a bracketed region is read as
// JSON and nothing else (a bracket in a line answer makes the whole answer fail); without one,
// the text is read line by line, each line yielding at most one decision.
//
// parse_response is the neighbour review's reader. The other reviews have their own verdict
// words, case letters and JSON records, and build their readers from the pieces below:
// answer_text, strip_code_fences, first_bracketed_region, read_decision_lines with their own
// LineRules, and the one confidence rule, parse_confidence_token, that every review shares.
//
// All functions are pure; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::speaker {

// What the neighbour, leading-edge and micro-turn reviews report; each pass says what it counts
// under each name. The re-pass recounts its labels when `changed` is not 0.
struct LabelReviewSummary {
    std::uint64_t candidates = 0;
    std::uint64_t changed = 0;
    std::uint64_t keep = 0;
    std::uint64_t unsure = 0;
    std::uint64_t failures = 0;
    std::uint64_t latency_ms = 0;   // summed time of the answered requests
    bool operator==(const LabelReviewSummary&) const = default;
};

namespace speaker_label_neighbor_repair::parse {

// One answered case. Two decisions for one case id are both kept; the pass decides.
struct Decision {
    std::string case_id;                   // "C" and digits, leading zeros kept
    std::string verdict;                   // "SAME_PREV", "SAME_NEXT", "KEEP" or "UNSURE"
    std::optional<double> confidence;      // within [0, 1]
    std::optional<std::string> reason;     // never empty
    bool operator==(const Decision&) const = default;
};

// The decisions of a chat-completions response body, in answer order, or one of the error
// texts "outer JSON: <reader message>", "decision JSON: <reader message>", "decision JSON
// missing decisions array", "decision <case> missing verdict", "decision JSON had no usable
// decisions", "no JSON value or decision lines".
Result<std::vector<Decision>> parse_response(std::string_view body);

// For log lines: the first 500 characters of the answer text; "" for a body that is not JSON.
std::string response_snippet(std::string_view body);

// `prefix` and one or more ASCII digits after the characters other than ASCII letters and digits
// are cut from both ends and the letters upper-cased ("c07" gives "C07", "(C3):" gives "C3");
// none for "C", "Case3", "C3a" or "3".
std::optional<std::string> normalize_case_id(std::string_view token, char prefix = 'C');

// "SAME_PREV" (also "PREV", "SAME_BEFORE"), "SAME_NEXT" ("NEXT", "SAME_AFTER"), "KEEP"
// ("DIFFERENT"), "UNSURE" ("UNKNOWN", "AMBIGUOUS"), compared after the characters other than
// ASCII letters, digits and "_" are cut from both ends and the letters upper-cased.
std::optional<std::string_view> normalize_verdict(std::string_view token);

// A confidence in [0, 1] from a token such as "0.91", "91", "91%", "91%.", ".5": trailing "."
// and then trailing "%" removed, the rest read as a decimal number (sign, digits, fraction,
// exponent), divided by 100 when the token had a "%" or the value lies in (1, 100], clamped.
// None for anything that does not read ("high") or is not finite.
std::optional<double> parse_confidence_token(std::string_view token);

// The pieces a review's own reader is built from.

// The first choice's message content when its trimmed form is not empty, else its reasoning
// content; "" when the body has neither.
std::string answer_text(const nlohmann::ordered_json& body);
// Every "```json", then every remaining "```", removed.
std::string strip_code_fences(std::string_view text);
// From the first "[" or "{" through the bracket of the same kind that brings the depth back to
// 0 (other brackets and quotes do not count); none when there is no opening bracket or the
// text ends first.
std::optional<std::string_view> first_bracketed_region(std::string_view text);
// The first 500 characters of an answer text.
std::string answer_snippet(std::string_view answer);

// How a review reads its decision lines. Each line: every character other than ASCII letters,
// digits, "_", "." (and "%" when `keep_percent`) becomes a space, the rest splits into tokens,
// and lines of fewer than two tokens are skipped. Scanning the tokens from the left, each takes
// one role: the case id while none is taken, else the verdict while none is taken, else (after
// the verdict) the confidence while none is taken. A line without a verdict yields nothing; a
// line without a case id gets `prefix` and the number of decisions so far plus 1. The reason
// is every token after the verdict that is not a confidence, joined by spaces (none when empty).
struct LineRules {
    bool keep_percent = true;
    std::optional<std::string> (*case_id)(std::string_view token) = nullptr;
    std::optional<std::string_view> (*verdict)(std::string_view token) = nullptr;
    char prefix = 'C';
};
std::vector<Decision> read_decision_lines(std::string_view text, const LineRules& rules);

// For each case in order (anything with a `case_id`): apply(case, decision) with the decision
// given for its id, the later one when the id was answered twice, or missing(case) when the
// answer has none. Decisions for ids outside `cases` are ignored.
template <class Case, class Apply, class Missing>
void match_decisions(std::span<const Case> cases, const std::vector<Decision>& decisions, Apply&& apply,
                     Missing&& missing) {
    std::map<std::string_view, const Decision*> by_case;
    for (const Decision& d : decisions) by_case[d.case_id] = &d;
    for (const Case& c : cases) {
        auto it = by_case.find(c.case_id);
        if (it == by_case.end()) missing(c);
        else apply(c, *it->second);
    }
}

}  // namespace speaker_label_neighbor_repair::parse
}  // namespace qv::speaker
