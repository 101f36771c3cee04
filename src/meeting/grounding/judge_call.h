// The grounding measure's one model request: the judge sees the request, the contract, the
// gathered facts, the plan and the draft, and must answer through the forced function
// "measure_against_target", whose arguments are read as MeasureRaw. The pieces of the request
// are exposed for the tests and for callers that show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "llm/shared_engine.h"
#include "meeting/grounding/judge_records.h"
#include "meeting/grounding/measure.h"
#include "meeting/grounding/target_contract.h"

namespace qv::meeting::grounding {

// The judge's rules: ten universal dimensions plus the contract's own criteria and anchors.
std::string_view measure_system_prompt();
// The request, contract, numbered criteria, anchors, facts, plan, table count and draft (cut
// to 5000 characters; the table count is taken over the whole draft).
std::string measure_user_message(const TargetContract& contract, const MeasureInput& input);
// The parameters schema of "measure_against_target".
nlohmann::json measure_judge_schema();
// 13% of the context window, at least 96 and at most 4000; an unknown window counts as 32768.
std::uint32_t measure_max_tokens(std::optional<std::uint64_t> context_window);

// One forced call at temperature 0; the engine's errors come back unchanged.
Result<MeasureRaw> run_measure_llm(const llm::SharedLlmEngine& engine, const TargetContract& contract,
                                   const MeasureInput& input);

}  // namespace qv::meeting::grounding
