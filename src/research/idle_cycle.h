// One cycle of the idle worker: while the user is away and nothing records, the page asks for a
// cycle every 30 s (idle_task.h), and each cycle runs at most one queued job.
//
//   auto ran = research::run_one_idle_cycle(db, engine);   // true: a job was taken
//
// Steps, in order; the first that ends the cycle decides:
//   1. no model loaded: false, nothing written;
//   2. the research gate closed (user or live work, or research paused): log, false;
//   3. the web budget (agent::SEARCH_COUNT, FETCH_COUNT) back to 0;
//   4. running jobs claimed over 2 minutes ago skipped as timed out (not living-note refreshes),
//      and the ledger rows of skipped research jobs settled (ledger.h);
//   5. a "standing_refresh" job queued for each due standing note work that has none open;
//   6. the next pending job; none: maintenance refills the queue for later cycles, false;
//   7. the gate again (steps 4 to 6 take time): closed leaves the job pending, false;
//   8. the claim; a job another cycle claimed first is left to it, false;
//   9. the handler of its kind (idle_jobs.h): true whatever happens to the job. "user_review"
//      and unknown kinds are skipped; a handler's error skips the job with "error: <message>"
//      (and settles a research job's ledger row).
// Errors: reading, claiming or skipping a job, and maintenance; a failed release or standing
// step is logged and the cycle goes on.
//
// Thread rule: runs wholly on the calling thread with the caller's Database, which no other
// thread uses meanwhile. Cycles may overlap (a long job outlives the page's period); the claim
// keeps two of them from running one job.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "db/agent_tasks.h"
#include "research/idle_jobs.h"

namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::research {

using MaintenanceStep = std::function<Result<std::int64_t>(db::Database&, const llm::SharedLlmEngine&)>;

// What a test replaces; each empty member is the program's own.
struct CycleSeams {
    const JobTable* jobs = nullptr;   // idle_job_table()
    MaintenanceStep maintenance;      // generate_maintenance_tasks
    db::UniformDraw draw;             // the queue's own random source
    // Runs after the job is picked and logged, before the second gate check.
    std::function<void(const db::AgentTask&)> after_pick;
};

// Whether the research gate is closed (user or live work, or research paused); when it is, logs
// "<line> — <reason>".
bool research_gate_closed(std::string_view line);

Result<bool> run_one_idle_cycle(db::Database& db, const llm::SharedLlmEngine& engine);
Result<bool> run_idle_cycle_with(db::Database& db, const llm::SharedLlmEngine& engine, const CycleSeams& seams);

// Step 9 alone, on a job already claimed: its handler, or the skip of a job that cannot run.
// An error only when ending the job failed.
Status dispatch_idle_job(db::Database& db, const llm::SharedLlmEngine& engine, const JobTable& jobs,
                         const db::AgentTask& job);

// Step 5 alone: at most kStandingWorksPerCycle due works; the first failure is logged and ends
// the step.
inline constexpr std::size_t kStandingWorksPerCycle = 4;
void enqueue_due_standing_works(db::Database& db);

}  // namespace qv::research
