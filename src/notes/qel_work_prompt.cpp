/*
 * Puts together the text that one pass sends to the model. build_work_prompt gathers labelled
 * parts in a vector and joins them with blank lines, so a part with nothing to say leaves no gap.
 * Note text and the stored contract pass through wrap_outside_content on the way in, while the
 * request stays bare. The contract comes from the database through persisted_target_contract; the
 * rest is read from the work handed in.
 */
#include "notes/qel_work_prompt.h"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/outside_content.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "notes/qel_contract.h"
#include "notes/qel_work.h"

namespace qv::notes::qel_work_prompt {

// A failed query, a missing row and unreadable text end in the same nullopt, so a caller cannot
// tell them apart.
std::optional<meeting::grounding::TargetContract> persisted_target_contract(db::Database& db,
                                                                            std::string_view work_id) {
    std::optional<std::string> stored;
    {
        // The lock covers the query alone: the text is moved out into `stored`, and parsing runs
        // after the guard is gone.
        auto guard = db.lock();
        // SQL NULL is read as the text "null" and so takes the same parsing path as a stored JSON
        // null.
        auto row = db.query_one("SELECT target_contract_json FROM note_qel_scratchpad WHERE work_id = ?1", {work_id},
                                [](const db::Statement& r) { return r.is_null(0) ? std::string("null") : r.text(0); });
        // The first test catches a failed query, the second a query that found no row.
        if (!row || !*row) return std::nullopt;
        stored = std::move(**row);
    }
    auto value = parse_json(*stored);
    if (!value) return std::nullopt;
    return meeting::grounding::TargetContract::from_value(*value);
}

std::string build_work_prompt(db::Database& db, const qel_work::NoteQelWork& work, std::string_view request) {
    std::vector<std::string> parts;
    const auto asked = trim_unicode(request);
    const auto purpose = trim_unicode(work.prompt);
    // Both sides are trimmed before they are compared, so a request that differs from the prompt
    // by outer whitespace alone does not state the purpose twice.
    if (!purpose.empty() && purpose != asked)
        parts.push_back(fmt::format("Block's original purpose: {}",
                                    agent::wrap_outside_content(purpose, "the block's request as first made")));
    // The note's text (an imported note, a pasted mail) and the contract the model wrote are
    // others' words: marked, so that nothing in them reads as the user's request.
    if (work.target_preview)
        if (auto preview = trim_unicode(*work.target_preview); !preview.empty())
            parts.push_back(fmt::format("Anchor target preview: {}",
                                        agent::wrap_outside_content(preview, "the note text the block is anchored to")));
    parts.push_back(fmt::format("Request: {}", asked));

    if (auto contract = persisted_target_contract(db, work.id)) {
        std::vector<std::string> target;
        if (auto intent = trim_unicode(contract->intent); !intent.empty())
            target.push_back(fmt::format("Target intent: {}", intent));
        if (!contract->success_criteria.empty()) {
            std::vector<std::string> lines;
            for (const auto& c : contract->success_criteria) lines.push_back("- " + c);
            target.push_back("The output will be measured against these criteria:\n" + join(lines, "\n"));
        }
        if (!contract->relevance_anchors.empty())
            target.push_back("Topics/entities the output must address: " + join(contract->relevance_anchors, " · "));
        if (!target.empty())
            parts.push_back(agent::wrap_outside_content(join(target, "\n\n"), "the target an earlier pass wrote"));
    }

    // A class word that regression_class_from_word does not know adds no part.
    if (auto it = work.proposal_payload.find("regression_class");
        it != work.proposal_payload.end() && it->is_string())
        if (auto c = qel_contract::regression_class_from_word(it->get_ref<const std::string&>()))
            parts.push_back(fmt::format("Prior attempt flagged ({}). Strategy for this attempt: {}",
                                        qel_contract::regression_class_label(*c),
                                        qel_contract::regression_class_strategy(*c)));
    return join(parts, "\n\n");
}

std::string request_with_typed_words(std::string_view request, std::string_view typed) {
    const auto words = trim_unicode(typed);
    // Blank or identical typed words give the request back untouched, outer whitespace included;
    // in the other case both texts are trimmed.
    if (words.empty() || trim_unicode(request) == words) return std::string(request);
    return fmt::format("{}\n\n{}", words,
                       agent::wrap_outside_content(trim_unicode(request), "the request composed around those words"));
}

}  // namespace qv::notes::qel_work_prompt
