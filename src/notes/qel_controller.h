// The page-editor controller's records: the one decision the model returns per iteration, the
// working state it keeps between passes (facts, plan, buffered block ops, running notes, the last
// verify outcome), their JSON forms, and the small text functions the loop shares.
//
//   auto schema = qel_controller::controller_decision_schema();       // the tool's parameters
//   auto prompt = qel_controller::controller_user_prompt(request, blocks, pad);
//   // ... one forced "page_editor_decide" call read as a ControllerDecision ...
//   pad.notes.push_back(qel_controller::scratch_note("decision", "GatherBlock: ..."));
//   qel_controller::persist_scratchpad_logged(db, work_id, pad);
//
// Reading rules: members a record does not know are skipped; a member given twice fails with
// "duplicate field `<key>`" (inside a block op the last one counts instead); every member of a
// stored Fact, PlanStep and ScratchNote is required, so one incomplete element fails its whole list.
// Writing: objects with their members in field order, absent optionals as null.
//
// Thread rule: a Scratchpad belongs to the one controller run that loaded it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "llm/shared_engine.h"
#include "meeting/grounding/judge_records.h"
#include "meeting/grounding/target_contract.h"

namespace qv::db {
class Database;
}

namespace qv::notes::qel_controller {

// In the order the schema offers them; a decision without an action takes the first.
enum class ControllerAction : std::uint8_t {
    GatherPageIndex,
    GatherBlock,
    GatherWeb,
    GatherNote,
    GatherEntity,
    RerankFacts,
    DropFact,
    MergeFacts,
    CommitPlan,
    UpdatePlan,
    ExecuteStep,
    Verify,
    Done,
    Think,
    AskUserClarification,
};
inline constexpr std::size_t kControllerActionCount = 15;

std::string_view action_name(ControllerAction a);           // "gather_block"
std::string_view action_display_name(ControllerAction a);   // "GatherBlock", as decision notes write it

struct FactRelevance {
    std::string fact_id;
    double relevance = 0.0;
    bool operator==(const FactRelevance&) const = default;
};

struct NewPlanStep {
    std::string description;
    std::string anchor;   // a phrase of a real block, or "APPEND"
    std::vector<std::string> relies_on_facts;
    bool operator==(const NewPlanStep&) const = default;
};

// Block operations. Anchors are phrases copied from a block's text.
struct ReplaceOp {
    std::string anchor, markdown;
    bool operator==(const ReplaceOp&) const = default;
};
struct ReplaceSubstringOp {
    std::string anchor, find, replace_with;   // anchor "PAGE" (any case): every block holding `find`
    bool operator==(const ReplaceSubstringOp&) const = default;
};
struct InsertOp {
    std::optional<std::string> after_anchor;   // none or "APPEND": at the end
    std::string markdown;
    bool operator==(const InsertOp&) const = default;
};
struct RemoveOp {
    std::string anchor;
    bool operator==(const RemoveOp&) const = default;
};
struct MoveOp {
    std::string src_anchor, after_anchor;
    bool operator==(const MoveOp&) const = default;
};
struct MergeOp {
    std::vector<std::string> anchors;   // the first is kept
    bool operator==(const MergeOp&) const = default;
};
struct SplitOp {
    std::string anchor, at_phrase;   // the phrase starts the second half
    bool operator==(const SplitOp&) const = default;
};
struct SetHeadingLevelOp {
    std::string anchor;
    std::uint8_t level = 0;   // as read; the loop refuses levels outside 1..6
    bool operator==(const SetHeadingLevelOp&) const = default;
};
using BlockOp = std::variant<ReplaceOp, ReplaceSubstringOp, InsertOp, RemoveOp, MoveOp, MergeOp, SplitOp,
                             SetHeadingLevelOp>;

std::string_view op_kind(const BlockOp& op);   // "replace", ...
// Reads one op: tagged by a string "kind", else by the members present. Never throws.
Result<BlockOp> read_block_op(const nlohmann::ordered_json& v);
// {"kind": ..., then the fields in order}; reads back through the tagged form to an equal op.
nlohmann::ordered_json to_json(const BlockOp& op);
// One line describing the op, every text passed through trim_note.
std::string op_summary(const BlockOp& op);

struct ControllerDecision {
    ControllerAction action = ControllerAction::GatherPageIndex;
    std::string reasoning;
    std::optional<std::string> gather_anchor;
    std::optional<std::string> gather_why;
    std::optional<std::string> gather_query;
    std::optional<std::string> gather_entity_name;
    std::vector<FactRelevance> fact_relevances;
    std::optional<std::string> drop_fact_id;
    std::vector<std::string> merge_fact_ids;
    std::vector<NewPlanStep> plan_steps;
    std::optional<std::string> update_reason;
    std::optional<std::string> target;   // the value as given, compact JSON text
    std::optional<std::string> plan_step_id;
    std::optional<BlockOp> op;
    std::vector<std::string> verify_focus_facts;
    std::optional<std::string> done_rationale;
    std::optional<std::string> think_text;
    std::optional<std::string> clarification_question;
    bool operator==(const ControllerDecision&) const = default;
};

Result<ControllerDecision> read_decision(std::string_view json_text);
// The parameters of the "page_editor_decide" tool; a new value on every call.
nlohmann::json controller_decision_schema();

struct Fact {
    std::string id;       // "f1", "f2", ...
    std::string source;   // "user_prompt", "block:<id>", "web:<query>", "note:<page>", "entity:<name>"
    std::string text;
    double relevance = 0.0;
    std::string why;
    bool operator==(const Fact&) const = default;
};

enum class PlanStepStatus : std::uint8_t { Pending, Active, Done, Blocked };
std::string_view status_name(PlanStepStatus s);

struct PlanStep {
    std::string id;   // "s1", "s2", ...
    std::string description;
    std::string anchor;
    std::vector<std::string> relies_on_facts;
    PlanStepStatus status = PlanStepStatus::Pending;
    bool operator==(const PlanStep&) const = default;
};

struct ScratchNote {
    std::string ts;   // RFC 3339 UTC
    std::string kind;
    std::string text;
    bool operator==(const ScratchNote&) const = default;
};

std::string_view default_verification_status();   // "verified"

struct VerifyState {
    bool pass = false;
    std::string summary;
    std::vector<meeting::grounding::StepCheck> per_step;
    std::vector<std::string> missing_facts;
    std::vector<std::string> concerns;
    std::vector<meeting::grounding::DimensionFinding> failures;
    std::vector<meeting::grounding::CriterionFit> criteria_fit;
    std::vector<std::string> missed_anchors;
    std::int64_t last_attempt_iter = 0;
    std::optional<std::uint32_t> requested_count;
    std::optional<std::uint32_t> actual_count;
    std::optional<std::string> entity_type;
    std::string verification_status{default_verification_status()};
    std::string verdict;
    std::uint32_t score = 0;
    bool operator==(const VerifyState&) const = default;
};

nlohmann::ordered_json to_json(const Fact& f);
nlohmann::ordered_json to_json(const PlanStep& s);
nlohmann::ordered_json to_json(const ScratchNote& n);
nlohmann::ordered_json to_json(const VerifyState& v);

// The stored columns, read back. A list fails whole when one element does; "null" verify is none.
Result<std::vector<Fact>> read_facts(std::string_view json_text);
Result<std::vector<PlanStep>> read_plan(std::string_view json_text);
Result<std::vector<ScratchNote>> read_notes(std::string_view json_text);
Result<std::vector<BlockOp>> read_draft_ops(std::string_view json_text);
Result<std::optional<VerifyState>> read_verify(std::string_view json_text);

// gather_web, gather_note and gather_entity calls one run may make between them.
inline constexpr std::int64_t kResearchBudget = 5;

struct Scratchpad {
    std::vector<Fact> facts;            // insertion order
    std::vector<PlanStep> plan;         // plan order
    std::vector<BlockOp> draft_ops;     // buffering order
    std::vector<ScratchNote> notes;     // append-only, oldest first
    std::string source_policy = "local_first";   // not stored: read from the work each run
    std::optional<VerifyState> verify;
    std::optional<std::string> clarification_question;   // not stored
    std::optional<meeting::grounding::TargetContract> target_contract;
    std::int64_t iter_count = 0;
    std::int64_t research_calls = 0;   // not stored: 0 at the start of every run
};

// "f<n+1>", or "f<n+1>-<epoch ms>" when a surviving fact already holds that id.
std::string next_fact_id(const std::vector<Fact>& facts, const Clock& clock = SystemClock::instance());
ScratchNote scratch_note(std::string_view kind, std::string_view text,
                         const Clock& clock = SystemClock::instance());

// One top-level node of a page: "b1", "b2", ... in page order; kind "paragraph", "heading_h2", ...
struct Block {
    std::string id, kind, text;
    bool operator==(const Block&) const = default;
};

// Runs of Unicode whitespace become one space; none at either end.
std::string collapse_whitespace(std::string_view text);
// Whitespace collapsed; past 200 characters, the first 200 and "…".
std::string trim_note(std::string_view text);
// The trimmed texts of the heading blocks, in page order.
std::vector<std::string> heading_outline(const std::vector<Block>& blocks);
// Whether a failed dimension is "completeness" (ASCII case ignored).
bool completeness_failed(const std::vector<meeting::grounding::DimensionFinding>& failures);
// Used when ask_user_clarification comes without a question.
std::string_view fallback_clarification_question();
// {"quote", "source_id"} per fact taken: all when `focus` is empty, else those whose id is listed.
nlohmann::json fact_evidence(const std::vector<Fact>& facts, const std::vector<std::string>& focus);
// The ids of the facts at `positions`, in that order (positions out of range are skipped).
std::vector<std::string> absorbed_fact_ids(const std::vector<Fact>& facts, const std::vector<std::size_t>& positions);
// "step <id>: <comment>" for each check not completed.
std::vector<std::string> open_step_lines(const std::vector<meeting::grounding::StepCheck>& checks);

// The user prompt of one decision call: the whole working state in a bounded, fixed layout.
// Pure; the page index holds every pre-loaded and heading block and at most 60 blocks in all
// beyond them, facts 20, recent actions 8 groups and raw notes 10.
std::string controller_user_prompt(std::string_view request, const std::vector<Block>& blocks, const Scratchpad& pad);

// Adds `note_qel_scratchpad.target_contract_json` where missing; logs any failure but an existing
// column, and always succeeds.
Status ensure_scratchpad_contract_column(db::Database& db);
// Upserts the whole row of `work_id`; a failure is logged ("[qel-scratchpad] persist failed: ...")
// and swallowed: the loop carries on from its memory and the next write replaces the row.
void persist_scratchpad_logged(db::Database& db, std::string_view work_id, const Scratchpad& pad);

}  // namespace qv::notes::qel_controller

namespace qv::llm {
template <>
struct StructuredReader<notes::qel_controller::ControllerDecision> {
    static Result<notes::qel_controller::ControllerDecision> read(std::string_view text) {
        return notes::qel_controller::read_decision(text);
    }
};
}  // namespace qv::llm
