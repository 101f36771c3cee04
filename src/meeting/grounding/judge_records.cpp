/*
 * Turns the judge's JSON into records and writes the smaller records back. Each public read goes
 * through judge_parse, which parses the text, notes repeated keys and passes the root value to
 * that record's reader. A reader gives read_record_fields its list of field names and stores each
 * value by its position in that list; lists of records go through judge_records, which calls the
 * element's reader with its own location. The first error ends the whole read and is returned, so
 * a caller gets a complete record or none.
 */
#include "meeting/grounding/judge_records.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "llm/json_checked.h"
#include "llm/structured_record.h"

namespace qv::meeting::grounding {
namespace {

using RecJson = nlohmann::ordered_json;
using Duplicates = std::vector<std::string>;
using llm::read_record_fields;
using llm::read_record_string;
using llm::record_type_error;

// The shape shared by the record readers: the value, its location in the document and the repeated
// keys found while parsing. Because they all match it, judge_parse and judge_records can take any
// of them as a plain function pointer.
template <class T>
using JudgeReader = Result<T> (*)(const RecJson&, const std::string&, const Duplicates&);

// Nothing is converted: 1 or "true" is an error. The type is tested first because get<bool> throws
// on a value of another type.
Status judge_bool(const RecJson& v, bool& out) {
    if (!v.is_boolean()) return std::unexpected(record_type_error(v, "a boolean"));
    out = v.get<bool>();
    return {};
}

// The caller names the expected type in words, "usize" for an index and "u32" for a count, and T
// sets the width of the result.
template <class T>
Status judge_unsigned(const RecJson& v, T& out, std::string_view expected) {
    return llm::read_record_unsigned(v, expected, out);
}

Status judge_real(const RecJson& v, double& out) { return llm::read_record_real(v, out); }

// Null leaves the field absent; anything else must read as T.
template <class T, class Read>
Status judge_optional(const RecJson& v, std::optional<T>& out, Read read) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    // Reading into a local first means a failed read leaves out as it was, never half filled.
    T value{};
    if (auto st = read(v, value); !st) return st;
    out = std::move(value);
    return {};
}

// Elements are appended as they are read, so after an error out can hold the ones before it. That
// does no harm because the enclosing reader then returns the error and drops its partly filled
// record.
template <class T>
Status judge_records(const RecJson& v, const std::string& pointer, const Duplicates& duplicates, std::vector<T>& out,
                     JudgeReader<T> read) {
    return llm::read_record_array(v, pointer, [&](const RecJson& e, const std::string& at) -> Status {
        auto r = read(e, at, duplicates);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
        return {};
    });
}

template <class T>
Result<T> judge_parse(std::string_view text, JudgeReader<T> read) {
    // Repeated keys have to be collected during parsing: the finished JSON object holds one value
    // per key, so the repetition can no longer be seen in it. The empty string is the location of
    // the root.
    RecJson v;
    auto duplicates = llm::parse_json_checked(text, v);
    if (!duplicates) return std::unexpected(duplicates.error());
    return read(v, "", *duplicates);
}

// The index i is the position in the name list, so the list and the branches must change together.
// The array form relies on the same order: ["Lists owners", true, "row 3"] fills criterion, pass
// and evidence. The last return serves i == 2.
Result<CriterionFit> judge_criterion_fit(const RecJson& v, const std::string& pointer, const Duplicates& duplicates) {
    CriterionFit r;
    auto st = read_record_fields(v, "struct CriterionFit", {"criterion", "pass", "evidence"}, pointer, duplicates,
                                 [&](std::size_t i, const RecJson& f, const std::string&) -> Status {
                                     if (i == 0) return read_record_string(f, r.criterion);
                                     if (i == 1) return judge_bool(f, r.pass);
                                     return read_record_string(f, r.evidence);
                                 });
    if (!st) return std::unexpected(st.error());
    return r;
}

Result<DimensionFinding> judge_dimension(const RecJson& v, const std::string& pointer, const Duplicates& duplicates) {
    DimensionFinding r;
    auto st = read_record_fields(v, "struct DimensionFinding", {"dimension", "why"}, pointer, duplicates,
                                 [&](std::size_t i, const RecJson& f, const std::string&) -> Status {
                                     // Both operands are strings that can be assigned to, so the
                                     // conditional picks the member itself and the read writes
                                     // straight into it.
                                     return read_record_string(f, i == 0 ? r.dimension : r.why);
                                 });
    if (!st) return std::unexpected(st.error());
    return r;
}

Result<StepCheck> judge_step(const RecJson& v, const std::string& pointer, const Duplicates& duplicates) {
    StepCheck r;
    auto st = read_record_fields(v, "struct StepCheck", {"step_id", "completed", "used_facts", "comment"}, pointer,
                                 duplicates, [&](std::size_t i, const RecJson& f, const std::string&) -> Status {
                                     if (i == 0) return read_record_string(f, r.step_id);
                                     if (i == 1) return judge_bool(f, r.completed);
                                     if (i == 2) return llm::read_record_strings(f, r.used_facts);
                                     // Of the four fields only the comment may be null; a null
                                     // used_facts fails the step, and with it the reply that
                                     // contains it.
                                     return judge_optional(f, r.comment, read_record_string);
                                 });
    if (!st) return std::unexpected(st.error());
    return r;
}

Result<RawCriterionFit> judge_raw_criterion(const RecJson& v, const std::string& pointer,
                                            const Duplicates& duplicates) {
    RawCriterionFit r;
    auto st = read_record_fields(
        v, "struct RawCriterionFit", {"criterion", "criterion_index", "pass", "evidence"}, pointer, duplicates,
        [&](std::size_t i, const RecJson& f, const std::string&) -> Status {
            if (i == 0) return read_record_string(f, r.criterion);
            // The lambda supplies the type name, since judge_optional calls its reader with just a
            // value and a target. The index is not compared with the number of criteria here, as
            // the contract is unknown at this point; the measure does that.
            if (i == 1)
                return judge_optional(f, r.criterion_index, [](const RecJson& x, std::size_t& out) {
                    return judge_unsigned(x, out, "usize");
                });
            if (i == 2) return judge_bool(f, r.pass);
            return read_record_string(f, r.evidence);
        });
    if (!st) return std::unexpected(st.error());
    return r;
}

// Fixes the "u32" label so that both counts can be handed to judge_optional.
Status judge_count(const RecJson& v, std::uint32_t& out) { return judge_unsigned(v, out, "u32"); }

Result<MeasureRaw> judge_measure_raw(const RecJson& v, const std::string& pointer, const Duplicates& duplicates) {
    MeasureRaw r;
    auto st = read_record_fields(
        v, "struct MeasureRaw",
        {"pass", "summary", "verdict", "score", "failures", "criteria", "missed_anchors", "per_step", "missing_facts",
         "concerns", "requested_count", "actual_count", "entity_type", "contract_drift"},
        pointer, duplicates, [&](std::size_t i, const RecJson& f, const std::string& at) -> Status {
            // Case numbers are positions in the name list above, and default stands for the last
            // one, contract_drift. A field inserted in the middle shifts every later case and the
            // array form too. The verdict is read as free text and not held to the schema's three
            // words; the measure treats an unknown word as "needs_work". The three lists of
            // records also need their location, which is why this callback uses its third
            // argument.
            switch (i) {
                case 0: return judge_bool(f, r.pass);
                case 1: return read_record_string(f, r.summary);
                case 2: return read_record_string(f, r.verdict);
                case 3: return judge_optional(f, r.score, judge_real);
                case 4: return judge_records(f, at, duplicates, r.failures, &judge_dimension);
                case 5: return judge_records(f, at, duplicates, r.criteria, &judge_raw_criterion);
                case 6: return llm::read_record_strings(f, r.missed_anchors);
                case 7: return judge_records(f, at, duplicates, r.per_step, &judge_step);
                case 8: return llm::read_record_strings(f, r.missing_facts);
                case 9: return llm::read_record_strings(f, r.concerns);
                case 10: return judge_optional(f, r.requested_count, judge_count);
                case 11: return judge_optional(f, r.actual_count, judge_count);
                case 12: return judge_optional(f, r.entity_type, read_record_string);
                default: return judge_optional(f, r.contract_drift, read_record_string);
            }
        });
    if (!st) return std::unexpected(st.error());
    return r;
}

}  // namespace

// RecJson is the ordered JSON type, so keys stay in the order written here; plain nlohmann::json
// would sort them by name.
nlohmann::ordered_json CriterionFit::to_json() const {
    return RecJson{{"criterion", criterion}, {"pass", pass}, {"evidence", evidence}};
}

// An object the judge wrote with a criterion_index reads here too: the index is an unknown key to
// this record and is skipped.
Result<CriterionFit> CriterionFit::read(std::string_view json_text) {
    return judge_parse<CriterionFit>(json_text, &judge_criterion_fit);
}

nlohmann::ordered_json DimensionFinding::to_json() const { return RecJson{{"dimension", dimension}, {"why", why}}; }

Result<DimensionFinding> DimensionFinding::read(std::string_view json_text) {
    return judge_parse<DimensionFinding>(json_text, &judge_dimension);
}

// Both branches are made RecJson values so that an absent comment is written as JSON null and its
// key stays in place.
nlohmann::ordered_json StepCheck::to_json() const {
    return RecJson{{"step_id", step_id},
                   {"completed", completed},
                   {"used_facts", used_facts},
                   {"comment", comment ? RecJson(*comment) : RecJson(nullptr)}};
}

Result<StepCheck> StepCheck::read(std::string_view json_text) { return judge_parse<StepCheck>(json_text, &judge_step); }

// The entry that StructuredReader uses for a judge reply. One bad element in a nested list is
// enough to make it fail.
Result<MeasureRaw> MeasureRaw::read(std::string_view json_text) {
    return judge_parse<MeasureRaw>(json_text, &judge_measure_raw);
}

}  // namespace qv::meeting::grounding
