// The page-editor controller's run: a gather, plan, execute and verify loop in which the local
// model takes one decision per iteration ("page_editor_decide") and edits a draft of the page
// through buffered block ops; the finished draft becomes the pass's proposal.
//
//   auto built = qel_controller::run_note_qel_controller(engine, db, page_id, work_id, document_json, request);
//   if (!built) fall_back(built.error());   // every error text starts "controller bail:"
//
// Lifecycle of one run:
//   set-up     engine gate, work id (a transient one from page and request without a work),
//              page blocks, the stored scratchpad, the work's source policy, the deadline
//   seeding    only while the scratchpad holds no facts: the request becomes f1 and the page is
//              read in chunks, one model call and one iteration each, every block a fact
//   loop       deadline check, one decision, its action, one scratchpad write; until the
//              iteration cap, an accepted done, a clarification question, an unjudged verify or
//              the third premature done; two failed decisions in a row end it with an error
//   end        the scratchpad written; the proposal assembled from the buffered ops
// The scratchpad row of the work id survives the run, so the next run resumes from it. The
// iteration cap bounds each run on its own; the stored count keeps growing across runs.
//
// Thread rule: blocks the calling thread (a blocking-pool thread of the work pass) for its model
// calls; the Database lock is taken per read and write, never across a model call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "notes/qel_actions.h"
#include "notes/qel_controller.h"
#include "notes/qel_loop.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::notes::qel_controller {

inline constexpr std::chrono::seconds kRunDeadline{1200};

// What the model's context window allows one run.
struct ControllerBudgets {
    std::uint64_t n_ctx = 0;
    std::uint32_t read_tokens = 0;      // c: the reply budget of a chunk read
    std::size_t chunk_span = 0;         // 3c characters: the page span behind the long-page test and the cap
    std::uint32_t decision_tokens = 0;  // the reply budget of a decision
};
// 32,768 tokens while no window is known.
ControllerBudgets controller_budgets(std::optional<std::uint64_t> context_window);

// The UTF-8 bytes of all block texts.
std::size_t page_text_bytes(const std::vector<Block>& blocks);
// min(8 + ceil(page bytes / chunk span), 60).
std::int64_t iteration_cap(std::size_t page_bytes, std::size_t chunk_span);
// The [begin, end) block ranges the seeding reads: one chunk holding every block, or for a long
// page (over 1.5 spans and at least 7 blocks) up to five chunks of 4 to 6 blocks from the first.
std::vector<std::pair<std::size_t, std::size_t>> seed_chunks(const std::vector<Block>& blocks, std::size_t chunk_span);
// "transient-<hex>": the same page and request always give the same id, so such runs resume.
std::string transient_work_id(std::string_view page_id, std::string_view request);

// The decision call's system prompt, the same in every iteration.
std::string_view controller_system_prompt();

// The real outside calls: the agent's web search (its budget), the notes search and the fact
// store's entity tree, all on the run's database.
ControllerTools real_controller_tools(db::Database& db, const llm::SharedLlmEngine& llm);

struct ControllerRunOptions {
    ControllerTools tools;           // a member left empty is filled with the real one
    const Clock* clock = nullptr;    // the deadline and the notes' times; the system clock when null
};

Result<qel_loop::BuiltQelProposal> run_note_qel_controller(const llm::SharedLlmEngine& llm, db::Database& db,
                                                           std::string_view page_id,
                                                           const std::optional<std::string>& work_id,
                                                           std::string_view document_json, std::string_view request,
                                                           const ControllerRunOptions& options = {});

}  // namespace qv::notes::qel_controller
