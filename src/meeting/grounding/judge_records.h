// The records that travel in and out of the grounding judge: the judgement of one success
// criterion, one failed quality dimension, the check of one plan step, and the judge's raw
// reply before the measure turns it into a TargetFit.
//
// Written forms: each record is an object with its keys in field order, every key present
// ("comment" null when absent). Reading (from JSON text): the object form or the array form
// (fields by position); unknown keys skipped; a key given twice, or a value of the wrong kind,
// fails the whole record, and with it a whole judge reply. Null is accepted only where a field
// is optional (MeasureRaw's score, counts, entity type and drift; a criterion index; a step
// comment), where it means absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "llm/shared_engine.h"

namespace qv::meeting::grounding {

struct CriterionFit {
    std::string criterion;   // as written in the contract
    bool pass = false;
    std::string evidence;    // quoted from the output, or the gap stated as a fact

    nlohmann::ordered_json to_json() const;
    static Result<CriterionFit> read(std::string_view json_text);
    bool operator==(const CriterionFit&) const = default;
};

struct DimensionFinding {
    std::string dimension;   // a judge dimension, or "deterministic_floor"
    std::string why;

    nlohmann::ordered_json to_json() const;
    static Result<DimensionFinding> read(std::string_view json_text);
    bool operator==(const DimensionFinding&) const = default;
};

struct StepCheck {
    std::string step_id;
    bool completed = false;
    std::vector<std::string> used_facts;
    std::optional<std::string> comment;

    nlohmann::ordered_json to_json() const;
    static Result<StepCheck> read(std::string_view json_text);
    bool operator==(const StepCheck&) const = default;
};

// One judged criterion as the judge wrote it; the index points into the contract's numbered
// criteria.
struct RawCriterionFit {
    std::string criterion;
    std::optional<std::size_t> criterion_index;
    bool pass = false;
    std::string evidence;
    bool operator==(const RawCriterionFit&) const = default;
};

struct MeasureRaw {
    bool pass = false;
    std::string summary;
    std::string verdict;
    std::optional<double> score;
    std::vector<DimensionFinding> failures;
    std::vector<RawCriterionFit> criteria;
    std::vector<std::string> missed_anchors;
    std::vector<StepCheck> per_step;
    std::vector<std::string> missing_facts;
    std::vector<std::string> concerns;
    std::optional<std::uint32_t> requested_count;
    std::optional<std::uint32_t> actual_count;
    std::optional<std::string> entity_type;
    std::optional<std::string> contract_drift;

    static Result<MeasureRaw> read(std::string_view json_text);
    bool operator==(const MeasureRaw&) const = default;
};

}  // namespace qv::meeting::grounding

namespace qv::llm {
template <>
struct StructuredReader<meeting::grounding::MeasureRaw> {
    static Result<meeting::grounding::MeasureRaw> read(std::string_view text) {
        return meeting::grounding::MeasureRaw::read(text);
    }
};
}  // namespace qv::llm
