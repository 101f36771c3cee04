// Text found on the web turned into stored knowledge for the research job (research_job.h):
// the model first judges whether the results concern the right entity, then extracts fact
// lines, which are stored at web confidence; a prep's job also gets an evidence card, the
// findings are measured against the research target, the entity's completeness is recorded,
// and the model may ask for one follow-up search, queued through the ledger.
//
//   auto n = extract_and_store_from_web(db, engine, "acme_corp", known, text, task, 0, url, &target);
//   auto stored = parse_and_store_facts_with_confidence(db, reply, "", 0.8);   // any fact job
//
// Fact lines are "entity.attribute = value", one per line, list markers allowed; a line
// "NUMBER: ..." is stored at 0.9 whatever the call's confidence. Only facts the store wrote
// count: a locked fact it leaves unchanged is neither counted nor summarised.
//
// Thread rule: the idle cycle's thread and Database; the model calls block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "research/scoring.h"

namespace qv::db {
class Database;
struct AgentTask;
}  // namespace qv::db
namespace qv::llm {
class SharedLlmEngine;
}
namespace qv::meeting::grounding {
struct TargetContract;
struct TargetFit;
}  // namespace qv::meeting::grounding

namespace qv::research {

inline constexpr std::string_view kDefaultResearchUse = "helps the user prepare with specific context";

// What a research pass is measured against: the run's contract and the request it stands for.
struct ResearchTarget {
    const meeting::grounding::TargetContract& contract;
    std::string_view seed_request;
};

struct StoredFacts {
    std::string summary;   // "Acme Corp — founded: 1999, ceo: Dana Reyes". Or "No concrete facts found."
    std::size_t count = 0;
};

// The job context as an object: an empty one when it is absent or not a JSON object.
nlohmann::json research_context(const db::AgentTask& task);
// The context's string member, "" when missing or not a string.
std::string context_text(const nlohmann::json& context, std::string_view key);
// "acme_corp" -> "acme corp": how an entity is named in prompts and texts.
std::string display_name(std::string_view entity);

// The context's string "ledger_id", else the ledger row holding the task; none on a read error.
std::optional<std::string> task_ledger_id(db::Database& db, const nlohmann::json& context, std::string_view task_id);
// The context's "scores" when they read as a score, else the rule-based score of the six texts.
UsefulnessScore scores_from_context_or_default(const nlohmann::json& context, std::string_view meeting_title,
                                               std::string_view goal, std::string_view topic, std::string_view query,
                                               std::string_view expected_use, std::string_view known_facts);

// The source stored with facts of a call at this confidence: "user", "meeting_note",
// "transcript", "web_research" or "idle_research".
std::string_view fact_source_label(double confidence);
// Stores every fact line of `text`; an empty `session_id` means none. Never fails as a whole: a
// fact the store refuses is logged and skipped.
StoredFacts parse_and_store_facts_with_confidence(db::Database& db, std::string_view text,
                                                  std::string_view session_id, double confidence);

// `percent` of the context window (32768 before the engine reported one), within min..max.
std::uint32_t window_token_budget(std::optional<std::uint64_t> context_window, std::uint64_t percent,
                                  std::uint64_t min, std::uint64_t max);
// The extraction's answer budget: 6 % of the context window, within 96..1500 tokens.
std::uint32_t extraction_token_budget(std::optional<std::uint64_t> context_window);

// The 0-based item of a reply's "N (reason)": the leading ASCII digits of the trimmed text,
// minus one (0 stays 0). None without leading digits ("[2]", "two") or past 64 bits.
std::optional<std::size_t> parse_int_ref(std::string_view text);
// 4: ready with every anchor met; 3: ready with anchors open; else the fit score / 40, at most 2.
std::int32_t completeness_level(const meeting::grounding::TargetFit& fit);
// " Target fit: ready (82/100)." with the open anchors and the unverified note when they apply.
std::string fit_note(const meeting::grounding::TargetFit& fit);
// "use", "keep_as_context" or "discard" for an evidence card of these scores.
std::string_view evidence_decision(const UsefulnessScore& scores);

// One verification and extraction pass. Completes the task on every path that returns a count
// (the facts stored; 0 for a wrong or ambiguous entity or no relevant results). An error (the
// verification or extraction call, completing the task, or the follow-up's task count, prep or
// frame) leaves the task running for the cycle; facts already stored stay.
Result<std::size_t> extract_and_store_from_web(db::Database& db, const llm::SharedLlmEngine& engine,
                                               std::string_view entity, std::string_view known_facts,
                                               std::string_view text, const db::AgentTask& task, std::uint64_t depth,
                                               std::optional<std::string_view> source_url,
                                               const ResearchTarget* target);

// The model's continue-or-stop answer: the follow-up query of "CONTINUE: <query>", else none
// (also when the call fails).
std::optional<std::string> llm_should_continue_research(const llm::SharedLlmEngine& engine, std::string_view entity,
                                                        std::string_view just_found, std::string_view all_known,
                                                        std::string_view meeting_title,
                                                        const meeting::grounding::TargetFit& fit);

}  // namespace qv::research
