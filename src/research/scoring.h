// How much a research angle of a meeting prep is worth before a web search is spent on it: the
// nine-part usefulness score and its composite, the rule-based scorer, the duplicate key that
// lets the ledger recognise one angle phrased twice, and the small text tests behind them.
//
//   auto s = score_candidate("Acme renewal", "", "Dana Reyes", "Dana Reyes role", "prepare questions", "");
//   if (s.composite() >= 55.0) ...
//   semantic_key({prep_id, "obj_1", "Acme pricing", query});   // "prep_1|obj_1|acme_pricing|..."
//
// Pure: no model, no database. Thread rule: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::research {

// Nine scores, each on 0..100; the field order is also the JSON key order.
struct UsefulnessScore {
    double meeting_fit = 60.0;
    double user_advantage = 55.0;
    double specificity = 55.0;
    double novelty = 55.0;
    double credibility = 55.0;
    double actionability = 55.0;
    double sharpness = 55.0;
    double duplicate_penalty = 0.0;
    double risk = 20.0;

    // The weighted sum (positive weights add up to 1.0, penalty and risk subtract), clamped to
    // 0..100.
    double composite() const;
    bool operator==(const UsefulnessScore&) const = default;
};

// The object with the nine keys in field order, numbers as floating point (76.0); in a sorted
// object (a job's context) the keys follow byte order instead.
void to_json(nlohmann::ordered_json& j, const UsefulnessScore& s);
void to_json(nlohmann::json& j, const UsefulnessScore& s);
// The compact text of that object.
std::string usefulness_score_json(const UsefulnessScore& s);
// Reads the object form: all nine keys must be there once each with a number ("missing field
// <key>", "duplicate field <key>", "invalid type for <key>"); other keys are ignored.
Result<UsefulnessScore> read_usefulness_score(std::string_view json_text);

// Lower-cased, runs of anything but ASCII letters and digits (non-ASCII letters included)
// turned into one "_", none at either end: "Acme Corp — Q3 pricing!" -> "acme_corp_q3_pricing".
std::string normalize_key(std::string_view text);
// The non-empty normalize_key forms of the parts joined with "|"; "unknown" when none is left.
std::string semantic_key(const std::vector<std::string_view>& parts);

// The rule-based score of an angle. `local_context` is what the store already holds about it.
UsefulnessScore score_candidate(std::string_view meeting_title, std::string_view goal, std::string_view topic,
                                std::string_view query, std::string_view expected_use,
                                std::string_view local_context);

// Two to four words with letters, each capitalised or at least 3 bytes long.
bool looks_like_person_name(std::string_view text);
// Mentions an internal artifact or a broad report ("budget proposal", "as of", "doc", ...):
// something local knowledge answers better than the public web.
bool is_probably_internal_or_broad(std::string_view text);
// The trimmed name and its known alternative spellings, sorted by bytes, without repeats.
std::vector<std::string> spelling_variants(std::string_view name);

}  // namespace qv::research
