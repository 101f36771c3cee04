// The controller's stored row, its text helpers and the decision tool's schema.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/database.h"
#include "db/schema.h"
#include "notes/qel_controller.h"

namespace qv::notes::qel_controller {
namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// Every fact and note goes back into each decision prompt at this length: longer crowds the prompt as
// notes pile up, shorter cuts a reason mid-sentence.
constexpr std::size_t kTrimNoteChars = 200;

// Length of the UTF-8 sequence at `i` and its code point; a stray byte counts as one.
std::pair<std::size_t, char32_t> decode_at(std::string_view s, std::size_t i) {
    // Needs `i` below the text's size. The top bits of the first byte give the length: C2 is a
    // two-byte lead, so C2 A0 yields (0x02 << 6) | 0x20 = 0xA0, the no-break space. A continuation
    // byte in first place or an invalid lead falls through to length 1.
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the loop below
    // from reading past the view.
    if (i + len > s.size()) return {1, b};
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return {1, b};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {len, cp};
}

// Tests decoded code points, not bytes, so multi-byte spaces count too. The zero-width space
// U+200B lies just past the 0x2000-0x200A range and is kept as text.
bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The replace handler writes U+FFFD for invalid UTF-8, where the default strict handler would
// throw. If the dump still throws, `fallback` goes into the column as it stands, so it must itself
// be valid JSON.
std::string dump_or(const OJson& v, std::string_view fallback) {
    try {
        return v.dump(-1, ' ', false, OJson::error_handler_t::replace);
    } catch (const std::exception&) {
        return std::string(fallback);
    }
}

template <class T>
std::string list_text(const std::vector<T>& items) {
    OJson a = OJson::array();
    for (const auto& i : items) a.push_back(to_json(i));
    return dump_or(a, "[]");
}

Json string_prop(std::string_view description) { return {{"type", "string"}, {"description", description}}; }

}  // namespace

// Each run of whitespace becomes one space and both ends are trimmed, so "  a   b " gives "a b".
// The result is never longer than the input, which is why one reserve is enough.
std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        auto [len, cp] = decode_at(text, i);
        if (unicode_space(cp)) {
            // A space is only marked as owed here and is written when the next visible character
            // comes, so trailing whitespace leaves nothing. The empty check does the same for
            // leading whitespace.
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

// Takes the blocks whose kind begins with "heading_", in the order given; the heading level is not
// carried into the outline.
std::vector<std::string> heading_outline(const std::vector<Block>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks)
        if (b.kind.starts_with("heading_")) out.push_back(trim_note(b.text));
    return out;
}

// Whitespace is collapsed first so that it does not use up the limit. A text of 250 letters comes
// back as its first 200 plus the ellipsis, 201 characters; trimming that again gives the same
// text, so a second pass does no harm.
std::string trim_note(std::string_view text) {
    auto collapsed = collapse_whitespace(text);
    const auto head = take_utf8_chars(collapsed, kTrimNoteChars);
    if (head.size() == collapsed.size()) return collapsed;
    collapsed.resize(head.size());
    return collapsed + "…";
}

// Being in the list is enough, as nothing but the finding's dimension is read; an empty list gives
// false.
bool completeness_failed(const std::vector<meeting::grounding::DimensionFinding>& failures) {
    return std::any_of(failures.begin(), failures.end(),
                       [](const auto& f) { return iequals_ascii(f.dimension, "completeness"); });
}

std::string_view fallback_clarification_question() { return "I need more information to help — can you clarify?"; }

// An empty `focus` means all facts, not none. Otherwise the output follows the order of `facts`:
// with f1, f2, f3 and a focus of f3, f1 it gives f1 then f3, and focus ids that match no fact are
// ignored. Quotes are collapsed and cut, so they may differ from the stored text.
Json fact_evidence(const std::vector<Fact>& facts, const std::vector<std::string>& focus) {
    Json out = Json::array();
    for (const auto& f : facts) {
        if (!focus.empty() && std::find(focus.begin(), focus.end(), f.id) == focus.end()) continue;
        out.push_back({{"source_id", f.source}, {"quote", trim_note(f.text)}});
    }
    return out;
}

// Positions count from 0 and the result follows their order: with facts f1 to f3, positions 2 and
// 7 give only f3, because 7 is out of range and dropped. The ids are copies, so they outlive a
// later removal of the facts.
std::vector<std::string> absorbed_fact_ids(const std::vector<Fact>& facts, const std::vector<std::size_t>& positions) {
    std::vector<std::string> ids;
    for (auto p : positions)
        if (p < facts.size()) ids.push_back(facts[p].id);
    return ids;
}

// An empty result means that no check is open, which is also the case when there are no checks. A
// check without a comment still gives a line, ending after the colon.
std::vector<std::string> open_step_lines(const std::vector<meeting::grounding::StepCheck>& checks) {
    std::vector<std::string> lines;
    for (const auto& c : checks)
        if (!c.completed) lines.push_back(fmt::format("step {}: {}", c.step_id, trim_note(c.comment.value_or(""))));
    return lines;
}

Status ensure_scratchpad_contract_column(db::Database& db) {
    // SQLite needs a non-null default to add a NOT NULL column. The JSON text 'null' is also what
    // a save writes for a pad without a contract, so rows from before the column read the same.
    db::add_column_logged(db, "ALTER TABLE note_qel_scratchpad ADD COLUMN target_contract_json TEXT NOT NULL DEFAULT 'null'",
                          "[qel-scratchpad] contract-column migration");
    return {};
}

// Writes the whole pad over the work's previous row: if 3 facts were stored and the pad now holds
// 2, then 2 remain. Pass a complete pad, since columns are replaced and not merged. Errors are
// logged and not returned, so a failed save does not stop the caller.
void persist_scratchpad_logged(db::Database& db, std::string_view work_id, const Scratchpad& pad) {
    auto guard = db.lock();
    // Must come before the INSERT, which names this column and would fail on a table that lacks
    // it.
    log_if_failed(ensure_scratchpad_contract_column(db), "[qel-scratchpad] contract column");
    const auto plan = list_text(pad.plan);
    const auto notes = list_text(pad.notes);
    const auto ops = list_text(pad.draft_ops);
    const auto verify = pad.verify ? dump_or(to_json(*pad.verify), "null") : std::string("null");
    const auto facts = list_text(pad.facts);
    const auto contract = pad.target_contract ? dump_or(pad.target_contract->as_json(), "null") : std::string("null");
    auto written = db.execute(
        "INSERT INTO note_qel_scratchpad (work_id, plan_json, notes_json, draft_ops_json, verify_json, facts_json, "
        "iter_count, target_contract_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now')) "
        "ON CONFLICT(work_id) DO UPDATE SET plan_json = excluded.plan_json, notes_json = excluded.notes_json, "
        "draft_ops_json = excluded.draft_ops_json, verify_json = excluded.verify_json, facts_json = excluded.facts_json, "
        "iter_count = excluded.iter_count, target_contract_json = excluded.target_contract_json, "
        "updated_at = datetime('now')",
        {work_id, plan, notes, ops, verify, facts, pad.iter_count, contract});
    if (!written) qv::log("[qel-scratchpad] persist failed: {}", written.error().describe());
}

// Builds one flat object that holds the fields of all actions together; the descriptions tell the
// model which action a field belongs to. A new action's name reaches the enum through the loop
// below, but its fields have to be added by hand.
Json controller_decision_schema() {
    Json actions = Json::array();
    // The cast relies on the action values running from 0 to the count minus one without gaps.
    for (std::size_t i = 0; i < kControllerActionCount; ++i) actions.push_back(action_name(static_cast<ControllerAction>(i)));
    Json strings = {{"type", "string"}};

    // nlohmann::json sorts object keys, so the order of these assignments does not show in the
    // output: `done_rationale` comes before `gather_anchor` although it is set much later.
    Json props = Json::object();
    props["action"] = {{"type", "string"}, {"enum", actions}};
    props["reasoning"] = string_prop("1-2 sentences explaining the choice.");
    props["gather_anchor"] =
        string_prop("For gather_block: a phrase from the block you want to read (case-insensitive substring match).");
    props["gather_why"] = string_prop(
        "For gather_block / gather_web / gather_note / gather_entity: why this matters for the user's request.");
    props["gather_query"] = string_prop("For gather_web / gather_note: the search query string.");
    props["gather_entity_name"] =
        string_prop("For gather_entity: the entity name to look up (person, company, project).");
    props["fact_relevances"] = {
        {"type", "array"},
        {"description", "For rerank_facts: new relevance scores 0..1 for selected facts."},
        {"items",
         {{"type", "object"},
          {"properties", {{"fact_id", {{"type", "string"}}}, {"relevance", {{"type", "number"}}}}},
          {"required", Json::array({"fact_id", "relevance"})}}}};
    props["drop_fact_id"] = string_prop("For drop_fact: the fact id (f1, f2, ...) to remove from scratch.");
    props["merge_fact_ids"] = {
        {"type", "array"},
        {"description",
         "For merge_facts: 2+ fact ids to merge into one. The first id is kept; the rest are removed (their why-notes "
         "appended to the keeper)."},
        {"items", strings}};
    Json step_props = Json::object();
    step_props["description"] = string_prop(
        "REQUIRED, non-empty: ONE concrete sentence describing what this step will do to the page — what block / "
        "section will be edited, replaced, inserted, removed, merged, or rewritten, and the substantive change. Generic "
        "phrasing like 'consolidate the section' is too weak; name which section is targeted (by its actual heading "
        "text from this page) and what the substantive change is.");
    step_props["anchor"] = string_prop(
        "REQUIRED, non-empty: a substring from a real page block that this step targets, OR the literal string "
        "'APPEND' if the step adds new content at the end. The anchor must be specific enough that the editor can "
        "find exactly one block.");
    step_props["relies_on_facts"] = {
        {"type", "array"},
        {"items", strings},
        {"description",
         "Fact ids (e.g. f3, f12) whose content this step will draw from when executing. An empty list is allowed but "
         "discouraged — name the facts you'll actually use so the verifier can check the executed content matches."}};
    // The 2-20 limit is given to the model in words; the schema itself asks for a description and
    // an anchor in each step. `step_props` is copied in here, so a key added to it after this
    // statement would not reach the schema.
    props["plan_steps"] = {
        {"type", "array"},
        {"description",
         "For commit_plan / update_plan: 2-20 typed steps. Each step MUST have a non-empty description, a non-empty "
         "anchor, AND at least one fact id in relies_on_facts. Plans with empty description / anchor are rejected — "
         "re-submit the whole batch with every field populated. If the user's request implies a SWEEP (e.g. 'remove "
         "every X', 'rewrite all X', 'translate every Y') the plan should cover EVERY matching block surfaced in your "
         "gathered facts — emit one step per match, not just the top few. A short plan that ignores remaining matches "
         "will be a partial fix."},
        {"items", {{"type", "object"}, {"required", Json::array({"description", "anchor"})}, {"properties", step_props}}}};
    props["update_reason"] = string_prop("For update_plan: why replanning.");
    Json target = meeting::grounding::contract_schema_fragment();
    target["description"] =
        "For commit_plan (author it WITH your first plan) / update_plan (only when the target itself changed): the "
        "TARGET this page edit must hit. The verify pass judges the draft against it, criterion by criterion, with "
        "quoted evidence.";
    props["target"] = target;
    props["plan_step_id"] = string_prop("For execute_step: the id (s1, s2, ...) of the plan step to execute.");

    Json op_props = Json::object();
    // Unlike the action names, these are typed out, so a new kind has to be added by hand. Which
    // other fields an op needs depends on its kind, and that is told in the descriptions and not
    // enforced by the schema.
    op_props["kind"] = {
        {"type", "string"},
        {"enum", {"replace", "replace_substring", "insert", "remove", "move", "merge", "split", "set_heading_level"}},
        {"description",
         "Pick the smallest op that does the job. `replace_substring` for small in-block edits (citation removal, "
         "typo, term rename) — preferred. `replace` only when you really need to rewrite the entire block. `remove` "
         "deletes the whole block. `insert` adds a new block. `move`/`merge`/`split`/`set_heading_level` for "
         "structural changes."}};
    // PAGE, like APPEND in other anchors, is a literal the model is told to send, so changing the
    // word here changes what arrives as the anchor.
    op_props["anchor"] = string_prop(
        "For replace/replace_substring/remove/split/set_heading_level: substring matching the target block. SPECIAL "
        "VALUE for replace_substring: anchor=\"PAGE\" applies the find/replace_with across EVERY block on the page in "
        "one op — use this for sweep tasks like 'remove every (citation.pdf)' or 'replace every occurrence of OldTerm "
        "with NewTerm'.");
    op_props["find"] = string_prop(
        "For replace_substring: the exact substring within the matched block to be replaced. Prefer this over "
        "`replace` when you only want to change a small piece of a longer block (e.g. removing an inline citation, "
        "fixing a typo, renaming a term) — the surrounding content stays intact automatically, so there is no risk of "
        "dropping facts.");
    op_props["replace_with"] = string_prop(
        "For replace_substring: the new text to put where `find` matched. Can be empty to delete that substring.");
    op_props["after_anchor"] = string_prop(
        "For insert: substring of the block to insert after (or APPEND). For move: substring of the block to move src "
        "after.");
    op_props["src_anchor"] = string_prop("For move: substring of the block to move.");
    op_props["anchors"] = {
        {"type", "array"},
        {"items", strings},
        {"description", "For merge: list of block substrings to combine (first is kept; rest are absorbed)."}};
    op_props["at_phrase"] = string_prop(
        "For split: phrase within the target block at which to split. The phrase attaches to the second half.");
    // The range stands both in the description and in the bounds; change them together.
    op_props["level"] = {
        {"type", "integer"}, {"description", "For set_heading_level: 1..6."}, {"minimum", 1}, {"maximum", 6}};
    op_props["markdown"] = string_prop(
        "For replace/insert: the new content. For replace, this OVERWRITES the entire matched block — emit the FULL "
        "block text with your edit applied. Do not abbreviate with `…` or `...`; the pipeline rejects truncated "
        "markdown because any content past the cut would be silently dropped from the block. If the matched block "
        "contains multiple bullets / sentences, copy ALL of them and modify just the part you intend to change.");
    props["op"] = {{"type", "object"}, {"description", "For execute_step: ONE block op."}, {"properties", op_props}};

    props["verify_focus_facts"] = {
        {"type", "array"},
        {"description", "For verify: optional subset of fact ids to focus the check on. Empty = use all relevant."},
        {"items", strings}};
    props["done_rationale"] = string_prop("For done: short rationale.");
    props["think_text"] =
        string_prop("For think: 1-3 sentences of explicit reasoning that future iterations should see in the notes.");
    props["clarification_question"] = string_prop(
        "For ask_user_clarification: a focused question to ask the user before proceeding. The controller will exit "
        "and surface the question.");

    // Just these two are required because the other fields belong to particular actions: requiring
    // `plan_steps`, for instance, would force a plan into a `think` decision as well.
    return {{"type", "object"}, {"properties", props}, {"required", Json::array({"action", "reasoning"})}};
}

}  // namespace qv::notes::qel_controller
