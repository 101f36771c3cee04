/*
 * Writes and refreshes the briefing stored with a meeting prep, as two background jobs run on the
 * shared language model. Both look up the prep named by their task, gather stored facts about
 * entities the meeting title mentions, add the scored research evidence, and send it all in one
 * prompt. A draft that scores below the prep's quality target gets at most one rewrite before it
 * is saved. The first job also extracts the briefing's bracketed terms and stores a definition for
 * them; the second needs a briefing to exist already. A failed drafting call returns before
 * anything is saved, so the stored text survives it.
 */
#include "research/briefing_jobs.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/agent_tasks.h"
#include "db/notes.h"
#include "db/preps.h"
#include "db/state.h"
#include "llm/shared_engine.h"
#include "memory/fact_store.h"
#include "meeting/grounding/quality_log.h"
#include "research/frame.h"
#include "research/idle_jobs.h"
#include "research/synthesis.h"

namespace qv::research {

namespace {

// One entity cannot crowd out the others in the summary; the rest are counted.
constexpr std::size_t kFactsPerEntity = 10;
// A word of the entity's name this long names it on its own in a title; shorter ones are too
// common ("api", "q3").
constexpr std::size_t kMatchWordBytes = 4;
// The newest requests are what the user wants now; each older one lengthens every
// generation's prompt.
constexpr std::size_t kChatMessages = 10;
// Knowledge and evidence take this much each, so the prompt and its 3000-token reply fit a
// small model's context; more gives a fuller briefing but a slower call.
constexpr std::size_t kGeneratePartBytes = 6000;
// A refinement also carries the briefing itself, so each of its three parts gets half, and
// the prompt stays smaller than a first draft's.
constexpr std::size_t kRefinePartBytes = 3000;
// A refinement reply shorter than this is an answer about the briefing, not a briefing.
constexpr std::size_t kRefinedBriefMinBytes = 30;
// Longer bracketed text is a note or a label, not a term a tooltip can define in a line.
constexpr std::size_t kTermMaxBytes = 50;

constexpr std::string_view kNoPrep = "no prep_id";

// The [term] marking asked for here is what tooltip_terms later searches the finished briefing
// for, so changing the bracket convention in the prompt means changing that parser too.
constexpr std::string_view kBriefingSystem =
    "Write a meeting preparation briefing from the knowledge below. Only include facts relevant to THIS meeting — "
    "skip noise and unrelated info.\n"
    "\n"
    "Prioritize scored evidence with high user advantage and sharpness. Generic facts should appear only when they "
    "directly improve user positioning.\n"
    "\n"
    "STRUCTURE: Use ▸ headers. Write narrative paragraphs, not bullet dumps.\n"
    "Mark domain-specific terms with [term] for tooltips.\n"
    "\n"
    "SECTIONS: Overview, Key Context, Key Numbers, Talking Points, Strategy\n"
    "\n"
    "VISUAL AIDS (use 2-3 where they communicate faster than text):\n"
    "COMPARE: A details | B details\n"
    "TIMELINE: date: event | date: event\n"
    "RANK: 1. item | 2. item | 3. item\n"
    "PROS: good, good | CONS: bad, bad\n"
    "FLOW: step > step > step\n"
    "\n"
    "Be concise. The user has 5 minutes to read this before the meeting.";

// exec_refine_notes searches the reply for the literal NOTHING_NEW, so the word must stay the same
// in both places. The full brief is demanded because the reply replaces the stored text rather
// than being appended to it.
constexpr std::string_view kRefineSystem =
    "Compare the current briefing against the current facts and scored evidence. If new evidence materially "
    "improves the user's preparation, rewrite/reorganize the brief rather than appending a loose section.\n"
    "\n"
    "If NOTHING is new, reply: NOTHING_NEW\n"
    "If there is meaningful improvement, reply with the FULL updated brief.\n"
    "Keep generic facts out unless they directly improve user positioning.";

// tooltip_definitions splits each reply line at its first colon, which is why the format is
// spelled out here.
constexpr std::string_view kTooltipSystem =
    "Define each term in 1 sentence for someone preparing for a meeting. Format: term: definition";

// What both jobs read of their prep; `id` is "" when the job names none.
struct BriefingPrep {
    std::string id;
    // Stays an empty object when the prep cannot be loaded, so later lookups find no fields
    // instead of hitting a null value.
    nlohmann::json row = nlohmann::json::object();
    std::string title;
};

// A task without a prep id returns early with an empty id, which both jobs test before doing any
// work. Once there is an id the title is never empty: "Meeting" stands in when the row or its
// title is missing, so prompts and result messages always have something to show.
BriefingPrep find_prep(db::Database& db, const db::AgentTask& task) {
    BriefingPrep p{job_prep_id(task)};
    if (p.id.empty()) return p;
    if (auto row = db::get_meeting_prep(db, p.id)) p.row = std::move(*row);
    p.title = prep_string(p.row, "title");
    if (p.title.empty()) p.title = "Meeting";
    return p;
}

// Progress is only informative: a failed update is handed to the log helper and the job carries
// on.
void progress(db::Database& db, const db::AgentTask& task, std::string_view text) {
    log_if_failed(db::update_task_progress(db, task.id, text), "[notes] Briefing progress");
}

// Each field is written on its own, with no transaction here around several calls. A failed write
// does not stop the job or change the status it returns.
void save_field(db::Database& db, std::string_view prep_id, std::string_view field, std::string_view value) {
    log_if_failed(db::update_meeting_prep_field(db, prep_id, field, value), fmt::format("[notes] Saving {}", field));
}

// The placeholder tells the model outright that a section has no content, instead of leaving a
// bare heading. The result is an owned string, so it does not depend on the lifetime of `text`.
std::string cut_or(std::string_view text, std::size_t max_bytes, std::string_view when_empty) {
    return text.empty() ? std::string(when_empty) : std::string(truncate_utf8(text, max_bytes));
}

std::string chat_section(db::Database& db, std::string_view prep_id) {
    auto messages = chat_user_messages(db::load_chat_history(db, "prep", prep_id));
    if (messages.empty()) return {};
    // Drops from the front, so the last ten messages in history order remain: with 14 messages the
    // first four go.
    if (messages.size() > kChatMessages) messages.erase(messages.begin(), messages.end() - kChatMessages);
    // The text brings its own leading blank line because the caller places it directly after the
    // knowledge; with no messages the empty return leaves no stray heading in the prompt.
    return "\n\nUser's chat messages (include their requests in the briefing — visual aids, emphasis, corrections):\n" +
           join(messages, "\n");
}

// The [bracketed] terms of a briefing, lower-cased: each "[" opens one that ends at the next "]"
// or "[" (or the end); 2 to 49 bytes on one line.
std::set<std::string> tooltip_terms(std::string_view briefing) {
    std::set<std::string> terms;
    const auto pieces = split(briefing, '[');
    // Piece 0 is the text before the first "[", so it can never be a term. In "Raise [ROI] and
    // [churn" the pieces after it give "roi" and "churn".
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const auto term = pieces[i].substr(0, pieces[i].find(']'));
        if (term.size() < 2 || term.size() >= kTermMaxBytes) continue;
        if (term.find_first_of("\r\n") != std::string_view::npos) continue;
        // Lower-casing lets the set fold "[ROI]" and "[roi]" into one term, and matches the
        // lower-cased keys tooltip_definitions produces.
        terms.insert(to_lower_utf8(term));
    }
    return terms;
}

// "term: definition" lines; markdown around the term ("**[ROI]**") is dropped, later lines win.
nlohmann::json tooltip_definitions(std::string_view reply) {
    nlohmann::json defs = nlohmann::json::object();
    for (const auto line : split_lines(reply)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto term = trim(line.substr(0, colon));
        const auto first = term.find_first_not_of("*-[]");
        // Strips the marker characters from both ends only, so a hyphen inside a term survives:
        // "**[go-live]**" becomes "go-live". A term made of nothing but markers becomes empty and
        // is skipped below. The second trim removes blanks that stood inside the markers, as in "-
        // ROI".
        term = first == std::string_view::npos ? std::string_view() : term.substr(first, term.find_last_not_of("*-[]") - first + 1);
        term = trim(term);
        const auto definition = trim(line.substr(colon + 1));
        if (term.empty() || term.size() >= kTermMaxBytes || definition.empty()) continue;
        defs[to_lower_utf8(term)] = std::string(definition);
    }
    return defs;
}

// Tooltips are optional: without terms no model call is made, and a failed call yields an empty
// object, so the briefing is still delivered without definitions.
nlohmann::json define_terms(const llm::SharedLlmEngine& engine, const std::set<std::string>& terms) {
    if (terms.empty()) return nlohmann::json::object();
    const auto user = fmt::format("Terms: {}", join(std::vector<std::string>(terms.begin(), terms.end()), ", "));
    auto reply = engine.simple_chat(kTooltipSystem, user, 1500, 0.1f);
    if (!reply) return nlohmann::json::object();
    return tooltip_definitions(*reply);
}

}  // namespace

// An entity is included when its whole name, or one of its longer words, occurs in the title,
// ignoring case. For the key "acme_api" the title "Acme renewal" matches through "acme", while
// "API review" does not, since "api" is under four bytes and the full "acme api" is absent. An
// empty title, or a fact store that cannot be read, gives an empty summary.
std::string build_meeting_knowledge_summary(db::Database& db, std::string_view meeting_title) {
    if (meeting_title.empty()) return {};
    memory::LocalFactStore store(db);
    auto entities = store.list_entities();
    if (!entities) return {};
    const auto title = to_lower_utf8(meeting_title);
    std::string out;
    for (const auto& key : *entities) {
        const auto spoken = replace_all(key, "_", " ");
        const auto match = to_lower_utf8(spoken);
        bool named = title.find(match) != std::string::npos;
        for (const auto word : split_whitespace(match)) {
            if (named) break;
            named = word.size() >= kMatchWordBytes && title.find(word) != std::string::npos;
        }
        if (!named) continue;
        auto facts = store.get_entity(key);
        if (!facts || facts->empty()) continue;
        out += fmt::format("\n[{}]\n", spoken);
        for (std::size_t i = 0; i < facts->size() && i < kFactsPerEntity; ++i) {
            const auto& f = (*facts)[i];
            if (!f.value.empty()) out += fmt::format("  {} = {}\n", replace_all(f.attribute, "_", " "), f.value);
        }
        // The limit counts facts by position, including those skipped for an empty value, so 13
        // facts always end in "+3 more" even if fewer than ten lines were printed.
        if (facts->size() > kFactsPerEntity) out += fmt::format("  ... +{} more\n", facts->size() - kFactsPerEntity);
    }
    return out;
}

// Reads the target from the research plan, which is stored as text inside the prep. A missing,
// non-text or unreadable plan gives 85; a readable one is held within 75 to 95, so 60 becomes 75
// and 100 becomes 95.
std::int32_t prep_quality_target(const nlohmann::json& prep) {
    const auto plan = prep.is_object() ? prep.find("research_plan") : prep.end();
    if (plan == prep.end() || !plan->is_string()) return 85;
    auto frame = read_meeting_frame(plan->get_ref<const std::string&>());
    return frame ? std::clamp(frame->quality_target, 75, 95) : 85;
}

Status exec_generate_notes(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    auto prep = find_prep(db, task);
    if (prep.id.empty()) return db::skip_task(db, task.id, kNoPrep);
    progress(db, task, "Generating meeting briefing...");

    const auto knowledge = build_meeting_knowledge_summary(db, prep.title);
    const auto evidence = build_briefing_context(db, prep.id);
    const auto target = prep_quality_target(prep.row);
    const auto chat = chat_section(db, prep.id);
    auto dismissed = db::get_dismissed_notes(db, prep.id);
    auto pinned = db::get_pinned_notes(db, prep.id);
    progress(db, task, "Writing briefing...");

    // Only knowledge and evidence are cut to a byte limit here; the chat section is limited by its
    // number of messages instead.
    auto user = fmt::format("Meeting: {}\nPeople: {}\nGoal: {}\nQuality target: {}\n\nKnowledge:\n{}{}\n\nScored research "
                            "evidence:\n{}",
                            prep.title, prep_string(prep.row, "people"), prep_string(prep.row, "goal"), target,
                            cut_or(knowledge, kGeneratePartBytes, "nothing known yet"), chat,
                            cut_or(evidence, kGeneratePartBytes, "no scored evidence yet"));
    // These lists come last and are added only when they were read and have entries, so the model
    // is not shown an empty instruction.
    if (dismissed && !dismissed->empty()) user += "\n\nDISMISSED by user (do NOT include):\n" + join(*dismissed, "\n");
    if (pinned && !pinned->empty()) user += "\n\nPINNED by user (include exactly as-is):\n" + join(*pinned, "\n");

    auto written = engine.simple_chat(kBriefingSystem, user, 3000, 0.2f);
    if (!written) return std::unexpected(written.error().context("write briefing"));
    std::string briefing = std::move(*written);
    // Scoring gets the full evidence, not the shortened copy placed in the prompt.
    auto bench = benchmark_brief_quality(engine, prep.title, briefing, evidence, target);
    if (bench.below_target)
        if (auto rewritten = rewrite_brief_for_quality(engine, prep.title, briefing, evidence)) {
            briefing = std::move(*rewritten);
            // Scored again so that the quality result recorded with the task describes the text
            // actually saved. If the rewrite fails, the first draft and its own score are kept
            // together.
            bench = benchmark_brief_quality(engine, prep.title, briefing, evidence, target);
        }

    // A blank reply would wipe the briefing the user has, perhaps edited: keep it.
    if (trim(briefing).empty()) {
        log("[notes] Briefing for prep {} came back empty; the previous one is kept", prep.id);
        return meeting::grounding::finish_task_with_quality(
            db, task.id,
            fmt::format("Briefing for '{}' came back empty; the previous briefing is kept. {}", prep.title,
                        bench.result.summary()),
            0, bench.result);
    }
    save_field(db, prep.id, "generated_notes", briefing);
    // Terms are taken from the final text, after any rewrite, because a rewrite may add or drop
    // bracketed terms.
    const auto definitions = define_terms(engine, tooltip_terms(briefing));
    save_field(db, prep.id, "tooltip_definitions", dump_json(definitions));
    save_field(db, prep.id, "notes_hash", fmt::format("{:x}", briefing.size()));

    const auto result = fmt::format("Generated briefing for '{}' ({} chars, {} tooltips). {}", prep.title,
                                    briefing.size(), definitions.size(), bench.result.summary());
    return meeting::grounding::finish_task_with_quality(db, task.id, result, 0, bench.result);
}

Status exec_refine_notes(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    auto prep = find_prep(db, task);
    if (prep.id.empty()) return db::skip_task(db, task.id, kNoPrep);
    const auto existing = prep_string(prep.row, "generated_notes");
    if (existing.empty()) return db::skip_task(db, task.id, "no notes to refine — need generate_notes first");
    progress(db, task, "Checking for new information...");

    const auto knowledge = build_meeting_knowledge_summary(db, prep.title);
    const auto evidence = build_briefing_context(db, prep.id);
    const auto target = prep_quality_target(prep.row);
    const auto user = fmt::format(
        "Meeting: {}\nQuality target: {}\n\nCurrent briefing:\n{}\n\nAll current facts:\n{}\n\nScored research evidence:\n{}",
        prep.title, target, truncate_utf8(existing, kRefinePartBytes), truncate_utf8(knowledge, kRefinePartBytes),
        cut_or(evidence, kRefinePartBytes, "no scored evidence yet"));
    auto reply = engine.simple_chat(kRefineSystem, user, 3000, 0.2f);
    if (!reply) return std::unexpected(reply.error().context("refine briefing"));
    // Either sign ends the task as completed with the stored briefing untouched. The marker counts
    // anywhere in the reply, even with an explanation around it, and a trimmed reply such as
    // "Looks good already." (19 bytes) falls under the 30-byte minimum.
    if (reply->find("NOTHING_NEW") != std::string::npos || trim(*reply).size() < kRefinedBriefMinBytes)
        return db::complete_task(db, task.id, "No new information to add to briefing", 0);

    std::string briefing(trim(*reply));
    // One rewrite at most, and its result is not scored again; if the rewrite fails, the refined
    // text is saved as it is.
    if (score_brief_quality(engine, prep.title, briefing, evidence, target) < target)
        if (auto rewritten = rewrite_brief_for_quality(engine, prep.title, briefing, evidence))
            briefing = std::move(*rewritten);
    save_field(db, prep.id, "generated_notes", briefing);
    // The success line is logged only after the task is marked complete; a failure to do so is
    // returned, although the briefing has already been saved by then.
    auto done = db::complete_task(db, task.id, fmt::format("Refined briefing for '{}' ({} chars)", prep.title, briefing.size()), 0);
    if (!done) return done;
    log("[notes] Refined briefing for '{}': {} chars", prep.title, briefing.size());
    return {};
}

}  // namespace qv::research
