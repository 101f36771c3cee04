/*
 * Builds one prompt block from a stored prep, appending its parts to a single string in a fixed
 * order. The prep's people and topics decide which entities' facts are shown, and the title is
 * searched for entity names when those two yield none. The calendar fields and the document
 * inventory pass through wrap_outside_content before they enter the prompt. After the prep itself
 * is found, the later reads are optional: one that fails or finds nothing shortens the block or
 * puts a fixed sentence in its place.
 */
#include "agent/meeting_context.h"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/outside_content.h"
#include "agent/tool_args.h"
#include "db/agent_tasks.h"
#include "db/preps.h"
#include "memory/entity_key.h"
#include "memory/fact_store.h"
#include "memory/prep_documents.h"
#include "core/text.h"

namespace qv::agent {
namespace {

using nlohmann::json;

// Fact lines of the knowledge section (entity lines not counted).
constexpr std::size_t kKnowledgeBudgetBytes = 8000;
// The outline only orients the model, so it stays a small part of the prompt however many
// sections the briefing has; get_briefing gives the rest.
constexpr std::size_t kBriefingOutlineBytes = 250;
// A title word shorter than this ("the", "q3", "inc") matches too many entities by accident.
constexpr std::size_t kMinTitleWordBytes = 4;

// An absent key, a null and a value of another type all give nullopt, but an empty string is
// returned as a value. So a null title becomes "Unknown" in the block, while an empty one stays
// empty.
std::optional<std::string> context_text(const json& prep, const char* key) {
    auto it = prep.find(key);
    if (it == prep.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Folds absent and empty into one case, for callers that just ask whether there is text to show.
std::string context_nonempty(const json& prep, const char* key) { return context_text(prep, key).value_or(""); }

// Entities whose name the title mentions, whole or by one of its longer words, in store order.
std::vector<std::string> context_title_entities(memory::LocalFactStore& facts, std::string_view title) {
    std::vector<std::string> out;
    auto keys = facts.list_entities();
    // A failed listing counts as no match, so the caller falls back to its "no specific knowledge"
    // sentence.
    if (!keys) return out;
    std::string lower_title = to_lower_utf8(title);
    for (const auto& key : *keys) {
        // Both sides are lower-cased and the key is compared in its display form, since a title
        // has spaces where a key has underscores.
        std::string shown = to_lower_utf8(display_key(key));
        bool hit = lower_title.find(shown) != std::string::npos;
        // Words match as substrings. For the key "q3_plan" and the title "Planning day" the whole
        // name is not found and "q3" is too short, but "plan" has four bytes and occurs in
        // "planning", so the entity is taken.
        for (auto word : split_whitespace(shown)) {
            if (hit) break;
            hit = word.size() >= kMinTitleWordBytes && lower_title.find(word) != std::string::npos;
        }
        if (hit) out.push_back(key);
    }
    return out;
}

// Appends the fact lines of each entity until the budget is spent.
void context_knowledge(memory::LocalFactStore& facts, const std::vector<std::string>& entities, std::string& out) {
    std::size_t used = 0;
    for (const auto& entity : entities) {
        auto rows = facts.get_entity(entity);
        // Tested before the heading is written, so an entity that cannot be read or has no facts
        // leaves no heading behind.
        if (!rows || rows->empty()) continue;
        out += fmt::format("\n\n[{}]", display_key(entity));
        for (const auto& fact : *rows) {
            if (fact.value.empty()) continue;
            std::string line = fact.context_note && !fact.context_note->empty()
                                   ? fmt::format("\n  {} = {} ({})", display_key(fact.attribute), fact.value,
                                                 *fact.context_note)
                                   : fmt::format("\n  {} = {}", display_key(fact.attribute), fact.value);
            // Ends the whole section, not just this entity. With 7990 bytes used, a line of 20
            // bytes is left out and so is everything after it, even a shorter line that would fit.
            // Lines are therefore whole or absent, and entities early in the list have priority.
            if (used + line.size() > kKnowledgeBudgetBytes) return;
            used += line.size();
            out += line;
        }
    }
}

// The section titles of a markdown briefing: "#" headings, whole-bold lines and "▸" markers.
std::vector<std::string> context_briefing_titles(std::string_view notes) {
    std::vector<std::string> titles;
    for (auto raw : split_lines(notes)) {
        auto line = trim(raw);
        std::optional<std::string_view> title;
        // The space is part of the marker, so "#tag" is no title, and neither is "#### Detail",
        // because headings count down to three levels.
        for (std::string_view marker : {"▸ ", "### ", "## ", "# "}) {
            if (line.starts_with(marker)) {
                title = line.substr(marker.size());
                break;
            }
        }
        // The length test rejects "****" and "***", where the opening and closing marks would meet
        // or overlap and leave no text between them. "**Goals**" has 9 bytes and gives the 5 bytes
        // from offset 2, "Goals".
        if (!title && line.size() > 4 && line.starts_with("**") && line.ends_with("**"))
            title = line.substr(2, line.size() - 4);
        if (title) titles.emplace_back(trim(*title));
    }
    return titles;
}

}  // namespace

std::string build_meeting_context(db::Database& db, std::string_view prep_id) {
    auto prep = db::get_meeting_prep(db, prep_id);
    if (!prep) return "";
    // The title and the goal are often a calendar entry's, which whoever sent the invitation wrote.
    std::string entry = fmt::format("Title: {}", context_text(*prep, "title").value_or("Unknown"));
    std::string people = context_nonempty(*prep, "people");
    std::string topics = context_nonempty(*prep, "topics");
    std::string goal = context_nonempty(*prep, "goal");
    if (!people.empty()) entry += fmt::format("\nPeople: {}", people);
    if (!topics.empty()) entry += fmt::format("\nTopics: {}", topics);
    if (!goal.empty()) entry += fmt::format("\nGoal: {}", goal);
    std::string out = fmt::format("YOU ARE PREPARING FOR THIS SPECIFIC MEETING:\nPrep ID: {}\n{}", prep_id,
                                  wrap_outside_content(entry, "the meeting's calendar entry"));
    out += "\n\nKNOWLEDGE RELEVANT TO THIS MEETING:";

    memory::LocalFactStore facts(db);
    // People go before topics, and context_knowledge spends its budget in that order, so facts
    // about the participants are the last to be squeezed out.
    auto entities = memory::normalize_entity_list(people);
    for (auto& key : memory::normalize_entity_list(topics)) entities.push_back(std::move(key));
    // The title is a fallback for a prep that names no entity at all. Named entities count even
    // when the store has no facts about them.
    if (entities.empty()) entities = context_title_entities(facts, context_nonempty(*prep, "title"));
    if (entities.empty())
        out += "\n  No specific knowledge yet. Research what you can to help the user prepare.";
    else
        context_knowledge(facts, entities, out);

    auto inventory = memory::prep_documents::document_inventory_context(db, prep_id);
    if (inventory && !inventory->empty()) out += "\n\n" + wrap_outside_content(trim(*inventory), "the prep's documents");

    std::string notes = context_nonempty(*prep, "generated_notes");
    if (notes.empty()) {
        out += "\n\nBRIEFING: Empty — no sections yet. Use add_to_briefing to create content.";
    } else {
        auto titles = context_briefing_titles(notes);
        // The count covers all titles found, while the list is cut to the outline budget, so the
        // model can be told of 30 sections and see the names of the first few.
        out += fmt::format("\n\nBRIEFING: {} sections in order: [{}]. To edit: get_briefing → update_briefing. To add: "
                           "add_to_briefing. When adding/editing, think about WHERE it fits in the sequence — the "
                           "briefing should flow logically (context first, then details, then strategy).",
                           titles.size(), truncate_utf8(join(titles, " → "), kBriefingOutlineBytes));
    }

    // A failed count and a count of zero both leave the line out.
    if (auto pending = db::pending_task_count(db, prep_id); pending && *pending > 0)
        out += fmt::format("\n\nBACKGROUND: {} research tasks still pending for this meeting.", *pending);
    out += "\n\nFocus your responses on THIS meeting. The user is preparing for it RIGHT NOW.";
    return out;
}

}  // namespace qv::agent
