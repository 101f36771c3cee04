// What one generated output must achieve: a short, falsifiable target (intent, domain,
// audience, success criteria, anchors it must address, shapes it must avoid, depth and floors)
// that the model authors per surface and scope and the grounding measure later judges the
// finished output against.
//
//   auto contract = load_grounding_contract(db, "meeting_notes", session_id)   // contract_store.h
//                       .value_or(TargetContract::seeded_from_prompt(request));
//   if (author_attempt_due("meeting_notes", session_id))
//       if (auto authored = author_target_contract(engine, request, ArtifactType::Brief)) contract = *authored;
//
// JSON form (as_json, and every stored copy): one object with the keys "intent",
// "domain_context", "audience_use", "success_criteria", "relevance_anchors", "disallowed",
// "output_level", "minimum_words", "minimum_sections", "version", "revised_reason", always all
// of them; lists are arrays of strings, the numbers integers, "revised_reason" null when absent.
// from_value reads it back and also the many other key names models use.
//
// Contracts are plain values. The one shared state is the authoring cadence (one attempt per
// surface and scope every 30 s, process-wide), safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "llm/shared_engine.h"
#include "meeting/grounding/artifact_type.h"

namespace qv::meeting::grounding {

struct TargetContract {
    std::string intent;           // what the user is actually trying to get
    std::string domain_context;   // the subject area the output must be fluent in
    std::string audience_use;     // who reads it and what they do with it
    std::vector<std::string> success_criteria;    // falsifiable, checkable from the output alone
    std::vector<std::string> relevance_anchors;   // entities, topics, numbers it must address
    std::vector<std::string> disallowed;          // failure shapes to avoid
    std::string output_level;   // "quick_edit", "living_update", "level_1_artifact"; empty when unknown
    std::uint32_t minimum_words = 0;      // 0: no floor
    std::uint32_t minimum_sections = 0;   // 0: no floor
    std::uint32_t version = 0;
    std::optional<std::string> revised_reason;

    // The tolerant reader: none unless `value` is an object giving a non-blank intent or at
    // least one success criterion.
    static std::optional<TargetContract> from_value(const nlohmann::json& value);
    static std::optional<TargetContract> from_value(const nlohmann::ordered_json& value);
    // The fallback until an authored contract exists: the trimmed request, cut to 900
    // characters, as the intent; nothing else.
    static TargetContract seeded_from_prompt(std::string_view request);

    nlohmann::ordered_json as_json() const;
    bool operator==(const TargetContract&) const = default;
};

// A string trimmed; any other value as its compact JSON text (null gives "null", 5 gives "5").
std::string coerce_string(const nlohmann::json& value);
std::string coerce_string(const nlohmann::ordered_json& value);

// Whether an authoring attempt for (surface, scope) may run now: true at most once per 30 s
// per key, and the answer uses up the slot whether or not the attempt then succeeds.
bool author_attempt_due(std::string_view surface, std::string_view scope,
                        const Clock& clock = SystemClock::instance());

// One forced tool call ("author_target_contract") whose arguments are read by from_value.
// Fails with "author_target_contract: model did not yield a usable contract" (and logs that a
// retry will come) when the call fails or gives no usable contract.
Result<TargetContract> author_target_contract(const llm::SharedLlmEngine& engine, std::string_view request,
                                              ArtifactType artifact_type);

// The JSON schema of an authored contract; other tools embed it for a nested contract.
nlohmann::json contract_schema_fragment();
// The authoring guidance for the type: its springboard criteria and gold example.
std::string contract_authoring_guidance(ArtifactType artifact_type);

// The pipe tables in `text`: runs of lines that, trimmed, begin and end with "|" and hold a
// separator row (cells of "-", ":" and spaces only).
std::size_t count_pipe_table_blocks(std::string_view text);

}  // namespace qv::meeting::grounding

namespace qv::llm {
// Structured chat straight into a contract; no usable contract is a reader error.
template <>
struct StructuredReader<meeting::grounding::TargetContract> {
    static Result<meeting::grounding::TargetContract> read(std::string_view text);
};
}  // namespace qv::llm
