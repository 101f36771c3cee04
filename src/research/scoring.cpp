/*
 * Rates a research angle with fixed rules and no model, and supplies the text tests and keys that
 * the rating and the duplicate check rest on. score_candidate starts from the struct's default
 * scores, raises or lowers them by word tests on the angle, and composite folds the nine numbers
 * into one. A single field table drives both writing and reading the JSON form, so the two stay in
 * step. Nothing here keeps state between calls.
 */
#include "research/scoring.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "core/unicode.h"
#include "llm/json_checked.h"

namespace qv::research {

namespace {

using ScoreField = std::pair<std::string_view, double UsefulnessScore::*>;

// Drives both score_object and read_usefulness_score. A new score member needs a row here, or it
// is neither written nor required when read.
constexpr std::array<ScoreField, 9> kScoreFields = {{
    {"meeting_fit", &UsefulnessScore::meeting_fit},
    {"user_advantage", &UsefulnessScore::user_advantage},
    {"specificity", &UsefulnessScore::specificity},
    {"novelty", &UsefulnessScore::novelty},
    {"credibility", &UsefulnessScore::credibility},
    {"actionability", &UsefulnessScore::actionability},
    {"sharpness", &UsefulnessScore::sharpness},
    {"duplicate_penalty", &UsefulnessScore::duplicate_penalty},
    {"risk", &UsefulnessScore::risk},
}};

// Words in an angle's text that promise the user an edge in the room.
constexpr std::array<std::string_view, 6> kAdvantageWords = {"stand out", "sharp",         "succeed",
                                                             "prepare",   "talking point", "question"};

// Matched as substrings of lower-cased text, so entries must be lower case.
constexpr std::array<std::string_view, 15> kInternalOrBroad = {
    "budget proposal", "proposal",         "annual report",      "account value", "average account balance",
    "allocation",      "allocations",      "allocation by fund", "business members", "public hearing",
    "as of",           "doc",              "document",           "profile doc",   "report"};

// Known alternative spellings of names that transcripts and calendars disagree on.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSpellingRows = {{
    {"brelvin", "brelvyn"},
    {"brelvin", "brelvinne"},
    {"quessly", "quesley"},
    {"quessly", "quissly"},
    {"quesley", "quessly"},
    {"drask", "dronk"},
}};

// Works on single bytes: the bytes of a multi-byte UTF-8 character match no range, so
// normalize_key treats them as separators.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The caller must pass lower-cased text, since the table is lower case and the search is exact.
bool has_advantage_word(std::string_view lowered) {
    return std::any_of(kAdvantageWords.begin(), kAdvantageWords.end(),
                       [&](std::string_view w) { return contains(lowered, w); });
}

bool non_blank(std::string_view s) { return !trim_unicode(s).empty(); }

// A word passes when its first character is upper case or it has at least 3 bytes.
bool name_word_passes(std::string_view word) {
    const auto first = first_code_point(word);
    if (first && is_unicode_uppercase(*first)) return true;
    // Counts bytes, so a lower-case "de" fails while a two-letter word with one accented letter
    // reaches 3 and passes.
    return word.size() >= 3;
}

bool has_letter(std::string_view word) {
    std::size_t i = 0;
    while (i < word.size()) {
        char32_t c = 0;
        i += code_point_at(word, i, c);
        if (has_alphabetic_property(c)) return true;
    }
    return false;
}

// Serves both JSON types: the ordered one keeps the table's order, the plain one sorts its keys.
template <class Json>
void score_object(Json& j, const UsefulnessScore& s) {
    j = Json::object();
    for (const auto& [key, field] : kScoreFields) j[std::string(key)] = s.*field;
}

}  // namespace

// With the default scores the positive terms give 55.75 and risk takes 0.20 * 20 = 4, so the
// result is 51.75. The lower clamp matters because penalty and risk together can subtract up to
// 55.
double UsefulnessScore::composite() const {
    const double v = 0.15 * meeting_fit + 0.25 * user_advantage + 0.15 * specificity + 0.10 * novelty +
                     0.10 * credibility + 0.15 * actionability + 0.10 * sharpness - 0.35 * duplicate_penalty -
                     0.20 * risk;
    return std::clamp(v, 0.0, 100.0);
}

void to_json(nlohmann::ordered_json& j, const UsefulnessScore& s) { score_object(j, s); }

void to_json(nlohmann::json& j, const UsefulnessScore& s) { score_object(j, s); }

std::string usefulness_score_json(const UsefulnessScore& s) {
    nlohmann::ordered_json j;
    to_json(j, s);
    return dump_json(j);
}

Result<UsefulnessScore> read_usefulness_score(std::string_view json_text) {
    // Checked before parsing, so deeply nested input is refused before the parser works through
    // it.
    if (!json_depth_within(json_text)) return fail("JSON nested deeper than 256 levels");
    nlohmann::ordered_json j;
    auto duplicates = llm::parse_json_checked(json_text, j);
    if (!duplicates) return std::unexpected(duplicates.error());
    if (!j.is_object()) return fail("invalid type: expected a score object");
    // A parsed object holds one value per key, so repeats are known only from what the checked
    // parse reported. Only the nine score keys are compared with this list; a repeated unknown key
    // does not fail the read.
    const auto repeated = llm::duplicate_keys_in(*duplicates, "");
    UsefulnessScore out;
    for (const auto& [key, field] : kScoreFields) {
        if (std::find(repeated.begin(), repeated.end(), key) != repeated.end())
            return failf("duplicate field {}", key);
        const auto it = j.find(key);
        if (it == j.end()) return failf("missing field {}", key);
        if (!it->is_number()) return failf("invalid type for {}", key);
        out.*field = it->get<double>();
    }
    return out;
}

// A separator is only remembered, then written before the next letter or digit. That is why "--Q3
// / pricing!" gives "q3_pricing" with nothing at either end.
std::string normalize_key(std::string_view text) {
    const std::string lowered = to_lower_full(text);
    std::string out;
    out.reserve(lowered.size());
    bool pending_separator = false;
    for (const char c : lowered) {
        if (is_ascii_alnum(c)) {
            if (pending_separator && !out.empty()) out.push_back('_');
            pending_separator = false;
            out.push_back(c);
        } else {
            pending_separator = true;
        }
    }
    return out;
}

std::string semantic_key(const std::vector<std::string_view>& parts) {
    std::string out;
    for (const auto part : parts) {
        if (!non_blank(part)) continue;
        const std::string key = normalize_key(part);
        // A part such as "—" is not blank but normalizes to nothing; skipping it avoids an empty
        // slot between two "|".
        if (key.empty()) continue;
        if (!out.empty()) out.push_back('|');
        out += key;
    }
    return out.empty() ? std::string("unknown") : out;
}

// Title "Acme renewal", topic "Dana Reyes", query "Dana Reyes role" and use "prepare questions"
// give fit 76, advantage 77, actionability 73, sharpness 71 and specificity 55 + 8 = 63, for a
// composite of 65.15. duplicate_penalty is left at 0.
UsefulnessScore score_candidate(std::string_view meeting_title, std::string_view goal, std::string_view topic,
                                std::string_view query, std::string_view expected_use,
                                std::string_view local_context) {
    UsefulnessScore s;
    std::string text;
    text.reserve(topic.size() + query.size() + expected_use.size() + 2);
    text.append(topic).append(" ").append(query).append(" ").append(expected_use);
    text = to_lower_full(text);
    const bool has_local = non_blank(local_context);

    if (non_blank(meeting_title) || non_blank(goal)) s.meeting_fit = 76.0;
    if (has_local) {
        s.meeting_fit += 10.0;
        s.novelty = 63.0;
        s.credibility = 65.0;
    }
    if (has_advantage_word(text)) {
        s.user_advantage = 77.0;
        s.actionability = 73.0;
        s.sharpness = 71.0;
    }
    s.specificity = count_unicode_words(query) >= 5 ? 73.0 : 55.0;
    if (looks_like_person_name(topic)) s.specificity += 8.0;
    // Runs after the scores above are set, because it adjusts them. Local knowledge gives back all
    // of the advantage but only 18 of the 28 specificity points: 73 falls to 45 without it and to
    // 63 with it.
    if (is_probably_internal_or_broad(topic) || is_probably_internal_or_broad(query)) {
        s.user_advantage -= 12.0;
        s.specificity -= 28.0;
        s.risk = 38.0;
        if (has_local) {
            s.user_advantage += 12.0;
            s.specificity += 18.0;
            s.risk = 30.0;
        }
    }
    s.meeting_fit = std::min(s.meeting_fit, 100.0);
    s.user_advantage = std::clamp(s.user_advantage, 0.0, 100.0);
    // With the present constants specificity stays between 27 (55 - 28) and 81 (73 + 8); the clamp
    // holds the range if they change.
    s.specificity = std::clamp(s.specificity, 0.0, 100.0);
    return s;
}

bool looks_like_person_name(std::string_view text) {
    std::vector<std::string_view> words;
    // Tokens without a letter are dropped before counting, so "Dana Reyes - 2" still has two
    // words.
    for (const auto w : split_unicode_whitespace(text))
        if (has_letter(w)) words.push_back(w);
    if (words.size() < 2 || words.size() > 4) return false;
    return std::all_of(words.begin(), words.end(), name_word_passes);
}

bool is_probably_internal_or_broad(std::string_view text) {
    const std::string lowered = to_lower_full(text);
    return std::any_of(kInternalOrBroad.begin(), kInternalOrBroad.end(),
                       [&](std::string_view phrase) { return contains(lowered, phrase); });
}

// Each row is applied to the lower-cased name on its own, never to another row's result. "Drask
// Ltd" gives "Drask Ltd" and "dronk ltd": only the first entry keeps its case.
std::vector<std::string> spelling_variants(std::string_view name) {
    std::vector<std::string> out{std::string(trim_unicode(name))};
    const std::string lowered = to_lower_full(name);
    for (const auto& [pattern, replacement] : kSpellingRows)
        if (contains(lowered, pattern)) out.push_back(replace_all(lowered, pattern, replacement));
    // std::unique removes only neighbouring repeats, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace qv::research
