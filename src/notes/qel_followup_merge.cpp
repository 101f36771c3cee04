/*
 * Sorts a follow-up into one of two kinds with a single structured model call and falls back to
 * plain text joining when that call yields nothing usable. Control runs down a ladder of early
 * returns: blank message, engine not ready, failed call or malformed arguments, then an empty text
 * for the chosen kind. A reply that clears them all is returned trimmed. The helpers build the
 * schema, user text and token budget, and read_decision alone handles the raw JSON, so the later
 * checks work on plain strings.
 */
#include "notes/qel_followup_merge.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "llm/shared_engine.h"
#include "llm/structured_chat.h"
#include "notes/qel_work.h"
#include "notes/semantic.h"

namespace qv::notes::qel_followup_merge {
namespace {

using Json = nlohmann::json;

// Low, so the merged request keeps the user's own words. The reply is the shape plus a rewritten request:
// a small window still leaves room for the shape alone, and 1,500 tokens holds any request worth merging.
constexpr float kTemperature = 0.2f;
constexpr std::uint32_t kMinTokens = 96;
constexpr std::uint32_t kMaxTokens = 1500;

// The two kind words and the field names are repeated in classify_schema, read_decision and the
// checks after the call; rename one only together with the others.
constexpr std::string_view kSystemPrompt =
    "You read a Qel work's current request, a new follow-up from the user and, sometimes, a snippet of the draft the "
    "work has produced so far. Decide which of two shapes the follow-up takes.\n\n"
    "enhance: the follow-up changes or constrains the OVERALL REQUEST itself (\"also focus on Q3\", \"keep it under "
    "200 words\", \"remove the disclaimer requirement\"). Write a self-contained merged_prompt that captures the "
    "cumulative intent of the request and the follow-up; the new prompt should fully supersede the prior one, not be a "
    "delta.\n\n"
    "fix_output: the follow-up is about the EXISTING DRAFT, not the request shape (\"row 3 has the wrong date\", \"this "
    "bullet is too vague\", \"swap the order of the columns\"). Write fix_instructions that tell the next model exactly "
    "what surgical change to apply to the existing draft, and leave merged_prompt empty.\n\n"
    "Never invent details the follow-up doesn't say. Keep the merged_prompt or fix_instructions tight and concrete — "
    "the model executing them next has no other context for this turn.";

// Only `kind` is required, since which text must be filled depends on it. That condition stands in
// the descriptions alone, so merge_followup_into_request tests for the empty text itself.
Json classify_schema() {
    auto text = [](std::string_view description) { return Json{{"type", "string"}, {"description", description}}; };
    Json kind = text("enhance = rewrites the overall request; fix_output = surgical edit on the existing draft");
    kind["enum"] = {"enhance", "fix_output"};
    return {{"type", "object"},
            {"required", {"kind"}},
            {"properties",
             {{"kind", kind},
              {"merged_prompt",
               text("Self-contained cumulative request; required when kind=enhance, empty when kind=fix_output")},
              {"fix_instructions",
               text("Surgical edits to apply to the existing draft; required when kind=fix_output, empty when "
                    "kind=enhance")},
              {"rationale", text("One-sentence explanation of the classification, shown to the user")}}}};
}

// The tool's arguments; a member left out or null reads as "", any other kind fails the reply.
Result<MergeDecision> read_decision(const Json& args) {
    if (!args.is_object()) return fail("classify_followup arguments are not an object");
    MergeDecision d;
    // One table drives all four members, so the same type rule holds for each. A wrong type in a
    // minor member still rejects the reply: a good merged_prompt beside "rationale": 5 ends in the
    // fallback.
    for (auto [key, field] : {std::pair{"kind", &d.kind}, std::pair{"merged_prompt", &d.merged_prompt},
                              std::pair{"fix_instructions", &d.fix_instructions}, std::pair{"rationale", &d.rationale}}) {
        auto it = args.find(key);
        if (it == args.end() || it->is_null()) continue;
        if (!it->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
        *field = it->get<std::string>();
    }
    return d;
}

std::string user_text(std::string_view prompt, std::string_view message, const std::optional<std::string>& excerpt) {
    auto out = fmt::format("Current request (work.prompt):\n{}\n\nNew follow-up from user:\n{}", trim_unicode(prompt),
                           message);
    // A blank excerpt adds no heading. The blank test uses the trimmed text, but the cut counts
    // from the start of the excerpt as given, leading blanks included.
    if (excerpt && !trim_unicode(*excerpt).empty())
        out += fmt::format("\n\nExcerpt of the current draft (for context only):\n{}",
                           take_utf8_chars(*excerpt, kDraftExcerptChars));
    out += "\n\nReturn a JSON object with the schema below. The next model receives only your output, so be "
           "self-contained.";
    return out;
}

}  // namespace

std::uint32_t followup_max_tokens(std::optional<std::uint64_t> context_window) {
    // The default stands in only for an unknown window; a reported 0 stays 0 and ends at the 96
    // floor.
    const auto n_ctx = context_window.value_or(semantic::kDefaultContextWindow);
    // A window of 8,192 gives 491.52, floored to 491. The default 32,768 gives 1,966, which the
    // cap lowers to 1,500.
    const auto share = static_cast<std::uint64_t>(std::floor(0.06 * static_cast<double>(n_ctx)));
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(share, kMinTokens, kMaxTokens));
}

// "Summarise Q3" with "keep it short" becomes "Summarise Q3", a blank line and "Also: keep it
// short". Feeding that result back in with another message adds a further "Also:" paragraph.
MergeDecision fallback_enhance(std::string_view prompt, std::string_view message) {
    const auto p = trim_unicode(prompt);
    const auto m = trim_unicode(message);
    return {.kind = "enhance",
            .merged_prompt = p.empty() ? std::string(m) : fmt::format("{}\n\nAlso: {}", p, m),
            .fix_instructions = "",
            .rationale = "Fallback merge — appended follow-up to original prompt."};
}

MergeDecision merge_followup_into_request(const llm::SharedLlmEngine& engine, const qel_work::NoteQelWork& work,
                                          std::string_view message, const std::optional<std::string>& draft_excerpt) {
    const auto trimmed = trim_unicode(message);
    // Tested before the engine, so a blank message costs no model request; the prompt goes back
    // exactly as stored, untrimmed.
    if (trimmed.empty())
        return {.kind = "enhance",
                .merged_prompt = work.prompt,
                .fix_instructions = "",
                .rationale = "Empty follow-up; re-running with existing prompt."};
    if (!engine.is_ready()) {
        log("[followup_merge] LLM not ready; falling back to append-style merge");
        return fallback_enhance(work.prompt, trimmed);
    }

    auto reply = engine.structured_chat<Json>(kSystemPrompt, user_text(work.prompt, trimmed, draft_excerpt),
                                              "classify_followup",
                                              "Classify the user's follow-up as enhance vs fix_output and emit the "
                                              "synthesised text.",
                                              classify_schema(), followup_max_tokens(engine.context_window()),
                                              kTemperature);
    // Folds a failed call and unreadable arguments into one Result, so both share the log line and
    // fallback below.
    auto read = reply ? read_decision(*reply) : Result<MergeDecision>(std::unexpected(reply.error()));
    if (!read) {
        log("[followup_merge] structured_chat failed: {} — falling back", read.error().describe());
        return fallback_enhance(work.prompt, trimmed);
    }

    MergeDecision d;
    // Anything but the exact word "fix_output" counts as enhance, a missing kind included. A reply
    // of "Fix_output" with only fix_instructions therefore meets the empty merged_prompt check
    // next and falls back.
    d.kind = read->kind == "fix_output" ? "fix_output" : "enhance";
    // Both texts are kept whatever the kind, so the one that does not apply may still hold words;
    // callers must choose by `kind`, not by which is filled.
    d.merged_prompt = std::string(trim_unicode(read->merged_prompt));
    d.fix_instructions = std::string(trim_unicode(read->fix_instructions));
    // An empty merged prompt must not get out, because it would replace the work's request with
    // nothing.
    if (d.kind == "enhance" && d.merged_prompt.empty()) {
        log("[followup_merge] enhance with empty merged_prompt — fallback");
        return fallback_enhance(work.prompt, trimmed);
    }
    // The kind changes here too: the fallback returns enhance, so a remark about the draft is
    // appended to the request instead of being lost.
    if (d.kind == "fix_output" && d.fix_instructions.empty()) {
        log("[followup_merge] fix_output with empty fix_instructions — fallback");
        return fallback_enhance(work.prompt, trimmed);
    }
    d.rationale = std::string(trim_unicode(read->rationale));
    if (d.rationale.empty()) d.rationale = fmt::format("Classified as {}.", d.kind);
    log("[followup_merge] kind={} merged_len={} fix_len={} rationale={}", d.kind, d.merged_prompt.size(),
        d.fix_instructions.size(), d.rationale);
    return d;
}

}  // namespace qv::notes::qel_followup_merge
