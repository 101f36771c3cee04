// The boundary review's answer reader: the envelope and JSON path of the label review answer
// format, and decision lines of its own (the verdict may stand before the case id, and a token
// index comes before the confidence).
#include "speaker/speaker_span_boundary_llm.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/number.h"
#include "core/text.h"
#include "core/unicode.h"
#include "speaker/answer_values.h"
#include "speaker/speaker_label_neighbor_repair_parse.h"

namespace qv::speaker::speaker_span_boundary_llm {
namespace {

namespace parse = speaker_label_neighbor_repair::parse;

// A bare case number on the first token: larger numbers are more likely a token index.
constexpr std::uint64_t kMaxBareCaseNumber = 99;

bool boundary_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string_view boundary_drop_trailing_dots(std::string_view s) {
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// The case id the token at `i` gives, by the three rules of a line.
std::optional<std::string> boundary_case_id(const std::vector<std::string_view>& tokens, std::size_t i) {
    const std::string word = to_upper_full(boundary_drop_trailing_dots(tokens[i]));
    if (word.size() >= 2 && word.front() == 'C' &&
        std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return word;
    if (tokens[i].size() == 4 && iequals_ascii(tokens[i], "case") && i + 1 < tokens.size())
        if (auto n = parse_unsigned<std::uint64_t>(tokens[i + 1])) return fmt::format("C{}", *n);
    if (i == 0)
        if (auto n = parse_unsigned<std::uint64_t>(boundary_drop_trailing_dots(tokens[i]));
            n && *n >= 1 && *n <= kMaxBareCaseNumber)
            return fmt::format("C{}", *n);
    return std::nullopt;
}

std::optional<BoundaryDecision> boundary_line(std::string_view line) {
    std::string clean(trim_unicode(line));
    for (char& c : clean)
        if (!boundary_ascii_alnum(c) && c != '.' && c != '_') c = ' ';
    const std::vector<std::string_view> tokens = split_whitespace(clean);
    if (tokens.size() < 2) return std::nullopt;

    std::optional<std::string> case_id;
    for (std::size_t i = 0; i < tokens.size() && !case_id; ++i) case_id = boundary_case_id(tokens, i);
    std::size_t at = 0;
    std::optional<std::string_view> verdict;
    for (; at < tokens.size() && !verdict; ++at) verdict = normalize_verdict(tokens[at]);
    if (!verdict) return std::nullopt;

    BoundaryDecision d{.id = case_id ? std::move(*case_id) : std::string("C1"), .verdict = std::string(*verdict)};
    for (; at < tokens.size(); ++at) {
        if (!d.token_index)
            if (auto n = parse_unsigned<std::uint64_t>(tokens[at])) {
                d.token_index = n;
                continue;
            }
        if (!d.confidence) d.confidence = parse_answer_f64(tokens[at]);
    }
    return d;
}

}  // namespace

std::optional<std::string_view> normalize_verdict(std::string_view token) {
    const std::string word = to_upper_full(trim_unicode(token));
    if (word == "KEEP" || word == "SAME") return "KEEP";
    if (word == "SPLIT") return "SPLIT";
    return std::nullopt;
}

Result<std::vector<BoundaryDecision>> read_boundary_decisions(std::string_view body) {
    auto outer = parse_ordered_json(body);
    if (!outer) return failf("outer JSON: {}", outer.error().message());
    const std::string text = parse::strip_code_fences(parse::answer_text(*outer));
    if (auto region = parse::first_bracketed_region(text))
        return review_decision_json::read_strict_decisions(*region, true);
    std::vector<BoundaryDecision> out;
    for (std::string_view line : split(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto d = boundary_line(line)) out.push_back(std::move(*d));
    }
    if (out.empty()) return fail("no JSON value or decision lines");
    return out;
}

}  // namespace qv::speaker::speaker_span_boundary_llm
