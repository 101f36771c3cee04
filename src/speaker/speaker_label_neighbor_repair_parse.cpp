/*
 * Narrows a chat-completion body step by step: the outer JSON gives the answer text, code fences
 * are dropped, and an opening bracket then sends the text to the JSON reader instead of the line
 * reader. Both readers use the same case id, verdict and confidence rules, but differ in
 * strictness: a JSON object without a usable verdict fails the whole answer, while a line without
 * one is skipped. Nothing is kept between calls. Several helpers return views or pointers into
 * their input, which must outlive the result.
 */
#include "speaker/speaker_label_neighbor_repair_parse.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/text.h"
#include "core/unicode.h"

namespace qv::speaker::speaker_label_neighbor_repair::parse {
namespace {

using Json = nlohmann::ordered_json;

// An unreadable answer is quoted in the log; its first 500 characters show what the model did instead
// without pasting a whole batch's reply into one line.
constexpr std::size_t kSnippetChars = 500;

// Compares ranges rather than calling std::isalnum, which depends on the locale and is undefined
// for a negative char. Bytes of multi-byte UTF-8 characters therefore count as neither letter nor
// digit.
bool parse_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool parse_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string parse_upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Cuts from both ends until keep accepts a character and never looks inside, so "(C3):" becomes
// "C3" but "C-3" stays whole. The result is a view into s, empty when nothing is accepted.
template <class Keep>
std::string_view parse_strip_ends(std::string_view s, Keep keep) {
    while (!s.empty() && !keep(s.front())) s.remove_prefix(1);
    while (!s.empty() && !keep(s.back())) s.remove_suffix(1);
    return s;
}

// Sign, digits, optional fraction, optional exponent; at least one digit before the exponent.
bool parse_is_decimal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && parse_ascii_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && parse_ascii_digit(s[i])) ++i, ++digits;
    }
    // Digits on both sides of the point share one count, so "5." and ".5" pass while "." and "+"
    // do not.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < s.size() && parse_ascii_digit(s[i])) ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == s.size();
}

// The value of a text that parse_is_decimal accepted: too large is infinite, too small is 0.
double parse_decimal_value(std::string_view s) {
    const bool negative = s.front() == '-';
    // std::from_chars does not accept a leading "+", so the sign is cut here and put back at the
    // end. Reading front() relies on the text being non-empty, which parse_is_decimal guarantees
    // by asking for a digit.
    if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // On this error from_chars leaves value untouched, so the direction must be worked out from
    // the text: "1e-999" becomes 0 and "1e999" becomes infinite.
    if (ec == std::errc::result_out_of_range) {
        // Out of range one way or the other: a negative exponent or no whole part means tiny.
        const std::size_t e = s.find_first_of("eE");
        const bool tiny = (e != std::string_view::npos && s.substr(e + 1).starts_with('-')) ||
                          s.substr(0, s.find_first_of(".eE")).find_first_not_of('0') == std::string_view::npos;
        value = tiny ? 0.0 : HUGE_VAL;
    }
    return negative ? -value : value;
}

// The confidence of a JSON decision: a string by the token rule, a number scaled from percent
// when it lies in (1, 100]; anything else none.
std::optional<double> parse_json_confidence(const Json& v) {
    if (v.is_string()) return parse_confidence_token(v.get_ref<const std::string&>());
    if (!v.is_number()) return std::nullopt;
    double value = v.get<double>();
    // 91 becomes 0.91 and 1 stays 1.0, a full confidence rather than one percent. A value above
    // 100 is not scaled, so 150 is clamped to 1.
    if (value > 1.0 && value <= 100.0) value /= 100.0;
    return std::clamp(value, 0.0, 1.0);
}

// The first key present wins whatever its type: with "id": 3 and "case_id": "C2" the number is
// returned and "case_id" is not tried. The pointer is valid only as long as the object.
const Json* parse_first_member(const Json& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (auto it = object.find(key); it != object.end()) return &*it;
    return nullptr;
}

Result<std::vector<Decision>> parse_json_decisions(std::string_view region) {
    auto value = parse_ordered_json(region);
    if (!value) return failf("decision JSON: {}", value.error().message());
    // Points into value, so value has to stay alive until the loop has copied what it needs.
    const Json* list = &*value;
    if (!list->is_array()) {
        auto it = list->is_object() ? list->find("decisions") : list->end();
        if (!list->is_object() || it == list->end() || !it->is_array())
            return fail("decision JSON missing decisions array");
        list = &*it;
    }
    std::vector<Decision> out;
    std::size_t position = 0;
    for (const Json& element : *list) {
        // Counts every element, including those skipped for not being objects, so a fallback id
        // reflects the place in the array: in ["x", {"verdict":"KEEP"}] the object becomes C2.
        ++position;
        if (!element.is_object()) continue;
        Decision d;
        const Json* id = parse_first_member(element, {"id", "case_id", "case"});
        std::optional<std::string> case_id;
        if (id && id->is_string()) case_id = normalize_case_id(id->get_ref<const std::string&>());
        d.case_id = case_id ? std::move(*case_id) : fmt::format("C{}", position);

        const Json* verdict = parse_first_member(element, {"verdict", "decision", "label"});
        std::optional<std::string_view> word;
        if (verdict && verdict->is_string()) word = normalize_verdict(verdict->get_ref<const std::string&>());
        // An unknown word is treated like an absent one, and decisions already read are dropped
        // with the error.
        if (!word) return failf("decision {} missing verdict", d.case_id);
        d.verdict = *word;

        // A confidence that cannot be read stays empty and does not reject the decision.
        if (const Json* c = parse_first_member(element, {"confidence", "conf"})) d.confidence = parse_json_confidence(*c);
        if (const Json* r = parse_first_member(element, {"reason", "rationale"}); r && r->is_string()) {
            const std::string_view reason = trim_unicode(r->get_ref<const std::string&>());
            if (!reason.empty()) d.reason = std::string(reason);
        }
        out.push_back(std::move(d));
    }
    if (out.empty()) return fail("decision JSON had no usable decisions");
    return out;
}

// LineRules takes a pointer to a function with one parameter. The default prefix of
// normalize_case_id is not part of its type, so its address would not fit.
std::optional<std::string> parse_line_case_id(std::string_view token) { return normalize_case_id(token); }

const Json* parse_first_message(const Json& body) {
    if (!body.is_object()) return nullptr;
    auto choices = body.find("choices");
    if (choices == body.end() || !choices->is_array() || choices->empty()) return nullptr;
    const Json& first = choices->front();
    if (!first.is_object()) return nullptr;
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return nullptr;
    return &*message;
}

// A member that is absent, null or not a string gives an empty view, which lets answer_text treat
// these cases like blank content. Otherwise the view points into the JSON document.
std::string_view parse_string_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                 : std::string_view();
}

}  // namespace

Result<std::vector<Decision>> parse_response(std::string_view body) {
    auto outer = parse_ordered_json(body);
    if (!outer) return failf("outer JSON: {}", outer.error().message());
    // Held in a local because the region found next is a view into it.
    const std::string text = strip_code_fences(answer_text(*outer));
    if (auto region = first_bracketed_region(text)) return parse_json_decisions(*region);
    static constexpr LineRules kNeighborLines{
        .keep_percent = true, .case_id = &parse_line_case_id, .verdict = &normalize_verdict, .prefix = 'C'};
    auto decisions = read_decision_lines(text, kNeighborLines);
    if (decisions.empty()) return fail("no JSON value or decision lines");
    return decisions;
}

// Fences are left in, so the log shows the answer as the model wrote it. A JSON body without a
// message also gives an empty text.
std::string response_snippet(std::string_view body) {
    auto outer = parse_ordered_json(body);
    if (!outer) return {};
    return answer_snippet(answer_text(*outer));
}

// The comparison comes after upper-casing, so prefix must be a capital letter. Since zeros are
// kept, "C01" and "C1" are different ids and will not match each other in match_decisions.
std::optional<std::string> normalize_case_id(std::string_view token, char prefix) {
    const std::string id = parse_upper_ascii(parse_strip_ends(token, parse_ascii_alnum));
    if (id.size() < 2 || id.front() != prefix) return std::nullopt;
    if (!std::all_of(id.begin() + 1, id.end(), parse_ascii_digit)) return std::nullopt;
    return id;
}

// The returned view refers to a string literal in the table, not to token, so it may outlive the
// token.
std::optional<std::string_view> normalize_verdict(std::string_view token) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kWords{{
        {"SAME_PREV", "SAME_PREV"}, {"PREV", "SAME_PREV"}, {"SAME_BEFORE", "SAME_PREV"},
        {"SAME_NEXT", "SAME_NEXT"}, {"NEXT", "SAME_NEXT"}, {"SAME_AFTER", "SAME_NEXT"},
        {"KEEP", "KEEP"}, {"DIFFERENT", "KEEP"},
        {"UNSURE", "UNSURE"}, {"UNKNOWN", "UNSURE"}, {"AMBIGUOUS", "UNSURE"},
    }};
    const std::string word = verdict_word(token);
    for (const auto& [accepted, verdict] : kWords)
        if (word == accepted) return verdict;
    return std::nullopt;
}

std::string verdict_word(std::string_view token) {
    return parse_upper_ascii(parse_strip_ends(token, [](char c) { return parse_ascii_alnum(c) || c == '_'; }));
}

std::optional<double> parse_confidence_token(std::string_view token) {
    // Only trailing dots go: a sentence may end after the number, while ".5" is one half.
    while (!token.empty() && token.back() == '.') token.remove_suffix(1);
    // Must be read after the dots are cut and before the percent signs are: "91%." ends with a dot
    // at first, and once "%" is gone the mark is lost.
    const bool percent = token.ends_with('%');
    while (!token.empty() && token.back() == '%') token.remove_suffix(1);
    if (!parse_is_decimal(token)) return std::nullopt;
    double value = parse_decimal_value(token);
    // The mark matters for small values: "0.5%" gives 0.005, while a bare "0.5" stays one half.
    if (percent || (value > 1.0 && value <= 100.0)) value /= 100.0;
    // Has to precede the clamp, which would turn an infinite value such as "1e999" into full
    // confidence.
    if (!std::isfinite(value)) return std::nullopt;
    return std::clamp(value, 0.0, 1.0);
}

std::string answer_text(const Json& body) {
    const Json* message = parse_first_message(body);
    if (!message) return {};
    const std::string_view content = parse_string_member(*message, "content");
    // Trimming only decides whether the content is blank; the text itself is returned untrimmed.
    if (!trim_unicode(content).empty()) return std::string(content);
    return std::string(parse_string_member(*message, "reasoning_content"));
}

std::string strip_code_fences(std::string_view text) {
    // The longer mark goes first; the other order would leave the word "json" standing in the
    // text.
    return replace_all(replace_all(text, "```json", ""), "```", "");
}

std::optional<std::string_view> first_bracketed_region(std::string_view text) {
    const std::size_t open = text.find_first_of("[{");
    if (open == std::string_view::npos) return std::nullopt;
    const char opening = text[open];
    const char closing = opening == '[' ? ']' : '}';
    std::size_t depth = 0;
    // Starts on the opening bracket itself, so depth is at least 1 before a closing one is met and
    // the unsigned count cannot wrap.
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == opening) ++depth;
        else if (text[i] == closing && --depth == 0) return text.substr(open, i - open + 1);
    }
    return std::nullopt;
}

std::string answer_snippet(std::string_view answer) { return std::string(take_utf8_chars(answer, kSnippetChars)); }

std::vector<Decision> read_decision_lines(std::string_view text, const LineRules& rules) {
    std::vector<Decision> out;
    std::string clean;
    for (std::string_view line : split(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        clean.assign(line);
        // Works byte by byte, so each byte of a non-ASCII character becomes a space and such
        // letters vanish from the reason. Inner dashes split words: "SAME-PREV" turns into "SAME"
        // and "PREV", and "PREV" is then accepted as the verdict.
        for (char& c : clean)
            if (!parse_ascii_alnum(c) && c != '_' && c != '.' && !(rules.keep_percent && c == '%')) c = ' ';
        const std::vector<std::string_view> tokens = split_whitespace(clean);
        if (tokens.size() < 2) continue;

        std::optional<std::string> case_id;
        std::optional<std::string_view> verdict;
        std::size_t verdict_at = 0;
        std::optional<double> confidence;
        // For "**C2**: keep (83%) - different voice" the tokens are C2, keep, 83%, different and
        // voice, giving case C2, verdict KEEP, confidence 0.83 and reason "different voice".
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (!case_id && (case_id = rules.case_id(tokens[i]))) continue;
            if (!verdict) {
                if ((verdict = rules.verdict(tokens[i]))) verdict_at = i;
                // Numbers before the verdict are passed over, so the list number in "1. C1 KEEP
                // 0.9" is not taken for the confidence.
                continue;
            }
            if (!confidence) confidence = parse_confidence_token(tokens[i]);
        }
        if (!verdict) continue;

        std::vector<std::string> reason;
        // Every token that reads as a number is left out, not just the confidence: "KEEP 0.8
        // within 2 seconds" leaves "within seconds".
        for (std::size_t i = verdict_at + 1; i < tokens.size(); ++i)
            if (!parse_confidence_token(tokens[i])) reason.emplace_back(tokens[i]);
        // Copies the words into strings because the tokens are views into clean, which the next
        // line overwrites.
        out.push_back(Decision{
            .case_id = case_id ? std::move(*case_id) : fmt::format("{}{}", rules.prefix, out.size() + 1),
            .verdict = std::string(*verdict),
            .confidence = confidence,
            .reason = reason.empty() ? std::nullopt : std::optional<std::string>(join(reason, " ")),
        });
    }
    return out;
}

}  // namespace qv::speaker::speaker_label_neighbor_repair::parse
