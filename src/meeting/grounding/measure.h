// The grounding measure: how well a produced draft meets its TargetContract. It is the gate
// background work and the notes assistant run on their own output before treating it as done.
// Three checks, cheapest first:
//   1. the deterministic quality benchmark of the draft (no model);
//   2. the contract's word floor;
//   3. one forced call of the local model acting as judge (judge_call.h), only when the first
//      two did not already block the draft and a model is loaded.
//
//   auto fit = measure_against_target(engine, contract, input);
//   if (fit.verdict != "ready") repair(fit.failed_criteria_facts());
//
// It never fails: every path ends in a TargetFit whose verification_status says whether the
// judge's word is in it ("verified") or only the deterministic checks ran ("unverified").
// Holds no state; measures may run at once on different threads, each blocking for its one
// model request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/shared_engine.h"
#include "meeting/grounding/judge_records.h"
#include "meeting/grounding/quality_benchmark.h"
#include "meeting/grounding/target_contract.h"

namespace qv::meeting::grounding {

struct MeasureInput {
    std::string facts;     // gathered facts or evidence, rendered by the caller
    std::string plan;      // the plan the work followed; may be empty
    std::string request;   // the user's request
    std::string draft;     // the output under judgement
    std::vector<nlohmann::json> evidence;         // handed to the benchmark
    std::optional<std::string> why_it_matters;    // the contract's intent stands in when absent
    std::optional<std::string> source_context;
    ArtifactType artifact_type = ArtifactType::Note;
};

struct TargetFit {
    std::vector<CriterionFit> criteria;       // one per contract criterion, at least
    std::vector<std::string> missed_anchors;
    std::string verdict;                      // "ready", "needs_work" or "blocked"
    std::string summary;
    std::vector<DimensionFinding> failures;   // the judge's, then the deterministic ones
    std::vector<StepCheck> per_step;
    std::vector<std::string> missing_facts;
    std::vector<std::string> concerns;
    std::string verification_status;          // "verified" or "unverified"
    std::optional<std::string> entity_type;
    std::optional<std::string> contract_drift;
    std::optional<std::uint32_t> requested_count;
    std::optional<std::uint32_t> actual_count;
    std::uint32_t fit = 0;                    // 0..100

    // What the draft failed, for a repair prompt: unmet criteria, missed anchors, failed
    // dimensions, in that order.
    std::vector<std::string> failed_criteria_facts() const;
};

TargetFit measure_against_target(const llm::SharedLlmEngine& engine, const TargetContract& contract,
                                 const MeasureInput& input);

// The benchmark's failed criteria as "deterministic_floor" findings, in order.
std::vector<DimensionFinding> deterministic_findings(const QualityBenchmarkResult& result);

}  // namespace qv::meeting::grounding
