/*
 * Puts together the judge's single request and sends it. The parts meet in run_measure_llm: the
 * fixed rules go out as the system text, measure_user_message renders the contract and the draft,
 * measure_judge_schema gives the shape of the answer and measure_max_tokens its length. The
 * functions share no mutable state, so each can be called alone. What ties them together is
 * naming: the rules refer to answer fields by the names the schema declares, and the record reader
 * looks for those names again, so a rename has to be made in all three places.
 */
#include "meeting/grounding/judge_call.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/text.h"
#include "core/unicode.h"

namespace qv::meeting::grounding {
namespace {

using CallJson = nlohmann::json;

// The judge also reads the request, the contract, the facts and the evidence; a long draft is
// cut so they all fit.
constexpr std::size_t kDraftShownChars = 5000;
// Assumed until the engine reports its window, as the other reply budgets assume. The verdict
// answers ten dimensions, so it gets 13 % of the window, from the extraction budget's floor.
constexpr std::uint64_t kUnknownContextWindow = 32768;
// Matters only for windows under 739 tokens: 738 * 13 / 100 is 95 in integer division and is
// raised to 96.
constexpr std::uint64_t kMinReplyTokens = 96;
// Ten dimensions with their findings fit well within; past it, a large window would only let
// a rambling verdict take longer.
constexpr std::uint64_t kMaxReplyTokens = 4000;

// The backquoted answer fields are property names of measure_judge_schema, and the ten headings
// return there in lower case as values of "dimension", so GROUNDED is reported as "grounded". The
// measure tests pass, verdict, failures, missed anchors and the single criteria itself, but an
// unfinished step or an unused fact holds a draft back only through the judge's own pass and
// verdict. That makes the paragraph defining "pass" part of the logic.
constexpr std::string_view kMeasureSystem =
    "You are a strict output verifier. You are shown the user's request, the target contract authored for this "
    "work, the facts and evidence gathered for it, the plan the work followed, and the proposed draft. Judge the "
    "draft on ten universal dimensions and on the task-specific criteria and anchors of the target contract. Be "
    "willing to fail. A false-positive pass ships garbage to the user.\n"
    "\n"
    "Universal dimensions:\n"
    "1. GROUNDED — the draft must visibly use the gathered facts. Fail when it ignores them or could have been "
    "written without them. Put every fact id the plan relied on that the draft does not use in `missing_facts`.\n"
    "2. SPECIFIC — the draft must speak in the terms of this context. Fail on template phrasing: bracketed role or "
    "company placeholders, generic skill names, wording that would fit any meeting or any company.\n"
    "3. ANCHORED — new work belongs where it fits. Fail when all of it is bolted on at the end (every step an "
    "append) although the target has sections to integrate into, unless the user asked for a new appended "
    "section.\n"
    "4. CONCRETE — every table cell, bullet and line must be the content itself. Fail when any of them describes "
    "what it should contain instead: placeholder brackets, schema names in data positions, meta-instructions in a "
    "row, deferrals such as a bare ellipsis or \"etc.\". Quote the offending row in `why`.\n"
    "5. PROMPT_ADDRESSED — every detail, noun, column, property or category the user asked for must be there. Fail "
    "when one is missing or when the draft gives a generic layout in place of the requested content.\n"
    "6. NO_META — fail when the draft contains implementation metadata: runtime mode names, controller or process "
    "jargon, source-policy labels.\n"
    "7. WELL_SOURCED — claims drawn from facts whose source starts with \"web:\" or \"note:\" need visible "
    "attribution, inline or in a sources block. Fail when they have none. Drafts built from local inputs only "
    "pass.\n"
    "8. OUTPUT_DISCIPLINE — when the user named a format, the draft holds that format and nothing else. Fail on "
    "surrounding prose, methodology, disclaimers or \"Next Steps\" blocks outside it. Requests without a format "
    "constraint pass.\n"
    "9. TABLE_RENDERED — when a table was asked for, the draft must hold a real pipe-delimited markdown table on "
    "its own lines: a header row, a `---` separator row and data rows. Otherwise fail and quote the malformed line. "
    "Requests without a table pass.\n"
    "10. COMPLETENESS — when the request names a target count (a numeral, \"every X\" / \"all of the X\", or a "
    "plural that promises a list), count the concrete items the draft delivers. Fail when there are fewer, and fill "
    "in `requested_count`, `actual_count` and `entity_type`. Leave all three null when the request expresses no "
    "quantity.\n"
    "\n"
    "Task-specific dimensions (from the target contract):\n"
    "- Judge EVERY success criterion on its own: pass or fail, with quoted evidence from the draft or the observed "
    "gap stated as a fact, and the criterion's `criterion_index` from the numbered list.\n"
    "- Put every relevance anchor the draft does not address in `missed_anchors`.\n"
    "- When the draft shows a failure shape named in the contract's `disallowed` list, record a failure with the "
    "dimension \"disallowed\" and the evidence.\n"
    "- When the contract no longer matches what the user is asking for, say so in `contract_drift`; otherwise leave "
    "it null.\n"
    "\n"
    "List only failed dimensions in `failures`; a dimension that passes gets no entry.\n"
    "\n"
    "Return a structured verdict. `pass` is true only if EVERY universal\n"
    "dimension passes AND every criterion passes AND missed_anchors is empty\n"
    "AND every per_step.completed is true AND missing_facts is empty.\n"
    "\n"
    "When something fails, `why` and `evidence` must carry the concrete evidence: the offending phrases, the unused "
    "fact ids, the quoted gap. The next attempt reads them to learn exactly what is not met; a vague reason leaves "
    "it nothing to fix.";

// Goes out with the function schema and repeats the two rules that decide how long the lists get:
// a passed dimension leaves no entry, while a criterion gets one whether it passed or not.
constexpr std::string_view kMeasureDescription =
    "Verify a draft against the universal dimensions + the target contract's criteria and anchors. List only failed "
    "dimensions; judge every criterion.";

// The type is a JSON value and not a string, so a caller can pass one name or a list: {"integer",
// "null"} becomes an array of two strings, which in JSON Schema allows either type.
CallJson judge_typed(CallJson type, std::string_view description) {
    return {{"type", std::move(type)}, {"description", description}};
}

// The doubled braces around the item type matter. nlohmann/json turns a braced list into an object
// only when each element is a pair that starts with a string; {"type", "string"} by itself would
// become an array of two strings.
CallJson judge_string_array(std::string_view description) {
    return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

// Properties left out of "required" may be missing from the judge's answer.
CallJson judge_object(CallJson properties, CallJson required) {
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run of the program.
std::string_view measure_system_prompt() { return kMeasureSystem; }

// Sections that would be blank get a short phrase instead, so the judge reads "nothing here" and
// not a heading with no content.
std::string measure_user_message(const TargetContract& contract, const MeasureInput& input) {
    std::string criteria;
    // Numbering starts at 0 because the measure uses the returned criterion_index directly as a
    // subscript into success_criteria. Criteria "A" and "B" give the lines "[0] A" and "[1] B".
    for (std::size_t i = 0; i < contract.success_criteria.size(); ++i) {
        if (i > 0) criteria += '\n';
        criteria += fmt::format("[{}] {}", i, contract.success_criteria[i]);
    }
    if (criteria.empty()) criteria = "(no task-specific criteria authored — judge the universal dimensions only)";
    // Anchors carry no numbers: the judge reports a missed one by its text, not by an index.
    auto anchors = contract.relevance_anchors.empty() ? std::string("(none)")
                                                      : join(contract.relevance_anchors, " \u00b7 ");
    // These are views into the input or into literals, so nothing is copied before the final
    // format. Trimming serves only the blank test; facts or a plan with content are sent with
    // their outer whitespace intact.
    std::string_view facts = input.facts, plan = input.plan;
    if (trim_unicode(facts).empty()) facts = "(no facts gathered)";
    if (trim_unicode(plan).empty()) plan = "(no plan)";
    // Length is measured in characters, not bytes, so the cut cannot split a multi-byte one. A
    // draft of exactly 5000 characters goes out whole; one of 5001 loses its last character and
    // gains the marker, which tells the judge that the text was shortened and does not simply stop
    // there.
    std::string draft = input.draft;
    if (utf8_length(draft) > kDraftShownChars)
        draft = std::string(take_utf8_chars(draft, kDraftShownChars)) + "…[truncated for verification]";
    // Values fill the placeholders by position, so a new section needs its argument at the
    // matching place. Braces inside the draft or the facts are copied as they are, since fmt
    // parses only the format string. The table count reads input.draft and not the shortened copy,
    // so a table that begins after character 5000 is still reported to a judge who cannot see it.
    return fmt::format(
        "User's request: {}\n\nTarget contract:\n{}\n\nSuccess criteria to judge individually:\n{}\n\nRelevance "
        "anchors that must be addressed:\n{}\n\nFacts/evidence:\n{}\n\nPlan:\n{}\n\nStructural scan (deterministic): "
        "the draft contains {} pipe-delimited markdown table block(s) (header row + `---` separator row + data "
        "rows).\n\nProposed draft:\n{}\n\nReturn the verdict. List ONLY failed dimensions in `failures`; judge EVERY "
        "success criterion in `criteria` with quoted evidence and its `criterion_index` from the numbered list above.",
        trim_unicode(input.request), dump_json(contract.as_json()),
        criteria, anchors, facts, plan, count_pipe_table_blocks(input.draft), draft);
}

// Built from the inside out: the three element objects first, then the lists that hold them, then
// the reply itself.
nlohmann::json measure_judge_schema() {
    // The measure adds findings of its own under "deterministic_floor". That name is absent from
    // this list, so the judge is not offered it and the two sources stay distinguishable.
    auto failure = judge_object(
        {{"dimension",
          {{"type", "string"},
           {"enum",
            {"grounded", "specific", "anchored", "concrete", "prompt_addressed", "no_meta", "well_sourced",
             "output_discipline", "table_rendered", "completeness", "single_output", "disallowed"}}}},
         {"why", judge_typed("string", "Concrete evidence: the actual offending phrases, fact ids, etc.")}},
        {"dimension", "why"});
    // The index is optional as well as nullable. Without a usable one, the measure keeps the
    // judge's wording and matches it to the contract by text.
    auto criterion = judge_object(
        {{"criterion", judge_typed("string", "The success criterion being judged, verbatim from the contract.")},
         {"criterion_index",
          judge_typed({"integer", "null"},
                      "The [N] index of this criterion in the numbered success-criteria list. Null if judging "
                      "something outside that list.")},
         {"pass", {{"type", "boolean"}}},
         {"evidence", judge_typed("string", "Quoted evidence from the draft, or the observed gap stated as a fact.")}},
        {"criterion", "pass"});
    auto step = judge_object({{"step_id", {{"type", "string"}}},
                              {"completed", {{"type", "boolean"}}},
                              {"used_facts", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                              {"comment", {{"type", "string"}}}},
                             {"step_id", "completed"});
    // judge_typed sets only type and description, so the element schema is attached as "items"
    // afterwards. The element objects are moved from and must not be used again below.
    auto failures = judge_typed("array", "ONE entry per FAILED dimension. Omit passed dimensions entirely.");
    failures["items"] = std::move(failure);
    auto criteria = judge_typed("array", "One judgment per contract success criterion.");
    criteria["items"] = std::move(criterion);
    // Only pass and verdict are required. A missing score is made up for by the measure from pass,
    // and the fields typed with "null" let the judge state that nothing applies. Score is asked
    // for as an integer, though the reader takes a real number.
    return judge_object(
        {{"pass", judge_typed("boolean",
                              "true only if every dimension passes, every criterion passes, missed_anchors is empty, "
                              "every per_step.completed is true, and missing_facts is empty.")},
         {"summary", judge_typed("string", "1-2 sentence overall verdict.")},
         {"verdict", {{"type", "string"}, {"enum", {"ready", "needs_work", "blocked"}}}},
         {"score", judge_typed("integer", "0-100 fit against the contract.")},
         {"failures", std::move(failures)},
         {"criteria", std::move(criteria)},
         {"missed_anchors", judge_string_array("Relevance anchors the draft does not address.")},
         {"per_step", {{"type", "array"}, {"items", std::move(step)}}},
         {"missing_facts", judge_string_array("Fact ids the plan claimed it would use but the draft did not visibly use.")},
         {"concerns", judge_string_array("Catch-all for issues not captured by failures.")},
         {"requested_count",
          judge_typed({"integer", "null"}, "If COMPLETENESS fired, the count the user asked for. Null otherwise.")},
         {"actual_count", judge_typed({"integer", "null"},
                                      "If COMPLETENESS fired, the number of CONCRETE data items in the draft. Null "
                                      "otherwise.")},
         {"entity_type",
          judge_typed({"string", "null"}, "If COMPLETENESS fired, the noun the user named. Null otherwise.")},
         {"contract_drift", judge_typed({"string", "null"},
                                        "Observation that the contract no longer matches the request, if true. Null "
                                        "otherwise.")}},
        {"pass", "verdict"});
}

// Multiplying before dividing keeps small windows exact: 739 * 13 / 100 is 96, while 739 / 100 *
// 13 would be 91. A window of 8192 gives 1064. The cap holds from 30777 upwards, so the assumed
// 32768, which works out at 4259, also ends at 4000. After the clamp the value fits 32 bits, so
// the cast loses nothing.
std::uint32_t measure_max_tokens(std::optional<std::uint64_t> context_window) {
    const std::uint64_t window = context_window.value_or(kUnknownContextWindow);
    return static_cast<std::uint32_t>(std::clamp(window * 13 / 100, kMinReplyTokens, kMaxReplyTokens));
}

Result<MeasureRaw> run_measure_llm(const llm::SharedLlmEngine& engine, const TargetContract& contract,
                                   const MeasureInput& input) {
    // Readiness of the engine is not tested here; measure_against_target does that before calling.
    // MeasureRaw as the template argument sets the reply type, for which judge_records.h
    // specializes StructuredReader.
    return engine.structured_chat<MeasureRaw>(kMeasureSystem, measure_user_message(contract, input),
                                              "measure_against_target", kMeasureDescription, measure_judge_schema(),
                                              measure_max_tokens(engine.context_window()), 0.0f);
}

}  // namespace qv::meeting::grounding
