// The page-editor controller's actions, all but verify and done, which the loop runs itself. An
// action changes only the scratchpad (facts, plan, buffered ops, verify outcome, target contract)
// and the run's research count, and never fails: every outcome, refusals and failed outside calls
// included, becomes a scratch note that the next decision's prompt shows to the model.
//
//   qel_controller::BlockLookup page(blocks);
//   qel_controller::ActionRun run{page, page_id, tools};
//   if (qel_controller::run_action(decision, run, pad) == ActionOutcome::EndRun) break;
//
// Facts the gather actions add (ids from next_fact_id):
//   gather_page_index  block:<id>     the block's text via trim_note  relevance 0.4
//   gather_block       block:<id>     the block's full text           0.8 (a 0.4 fact is raised)
//   gather_web         web:<query>    the result, 1,200 characters    0.7
//   gather_note        note:<page>    title and snippet of 600        the hit's score, at least 0.5
//   gather_entity      entity:<name>  the fact tree, 1,200 characters 0.75
// gather_web, gather_note and gather_entity share kResearchBudget calls per run; the count rises
// before the outside call, so a failed call counts. Only gather_web obeys "local_only".
//
// Plans are all or nothing: a batch with a step lacking a description or an anchor changes no
// step and no op. An accepted plan replaces the plan and discards every buffered op; an accepted
// op or any plan batch clears the verify outcome, so done waits for a verify of the new draft.
// Anchors are checked against the page as read at set-up, never against the draft.
//
// Thread rule: the loop's thread; the outside calls block it for their duration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "notes/qel_controller.h"
#include "notes/qel_draft.h"

namespace qv::notes {
struct SemanticNoteResult;
}

namespace qv::notes::qel_controller {

// The outside calls of the gather actions: the loop fills in the real ones (the web search tool,
// the notes search, the fact store's entity tree), tests recording fakes.
struct ControllerTools {
    // The search result's text for the query as the model wrote it.
    std::function<Result<std::string>(std::string_view query)> web_search;
    // At most `limit` hits of the notes search.
    std::function<Result<std::vector<SemanticNoteResult>>(std::string_view query, std::size_t limit)> search_notes;
    // The entity with its parent and children as indented text of about `budget` characters.
    std::function<Result<std::string>(std::string_view name, std::size_t budget)> entity_tree;
};

// What an action reads of the run besides the scratchpad.
struct ActionRun {
    const BlockLookup& page;    // the page's blocks as read at set-up
    std::string_view page_id;   // the page being edited: the notes search's hits on it are skipped
    const ControllerTools& tools;
    const Clock& clock = SystemClock::instance();
};

enum class ActionOutcome : std::uint8_t { Continue, EndRun };

// Only ask_user_clarification ends the run; verify and done change nothing here.
ActionOutcome run_action(const ControllerDecision& decision, const ActionRun& run, Scratchpad& pad);

}  // namespace qv::notes::qel_controller
