#include "research/idle_cycle.h"

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tool_context.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/database.h"
#include "llm/llm_priority.h"
#include "llm/shared_engine.h"
#include "research/idle_notes_hooks.h"
#include "research/ledger.h"
#include "research/maintenance.h"

namespace qv::research {

namespace {

namespace priority = llm::llm_priority;

Status idle_enqueue_standing(db::Database& db) {
    auto hooks = idle_notes_hooks();
    if (!hooks || !hooks->list_due_standing_work_ids) {
        static std::once_flag said;
        std::call_once(said, [] { log("[idle] Standing note works are not in this build; none is queued"); });
        return {};
    }
    auto due = hooks->list_due_standing_work_ids(db, kStandingWorksPerCycle);
    if (!due) return std::unexpected(due.error());
    for (const auto& work_id : *due) {
        auto open = db::open_task_count(db, "standing_refresh", work_id);
        if (!open) return std::unexpected(open.error());
        if (*open > 0) continue;
        auto queued = db::add_agent_task(db, {.task_type = "standing_refresh",
                                              .description = fmt::format("Standing-mode Qel refresh ({})", work_id),
                                              .priority = 4,
                                              .context = nlohmann::json{{"work_id", work_id}}.dump()});
        if (!queued) return std::unexpected(queued.error());
    }
    return {};
}

}  // namespace

Status dispatch_idle_job(db::Database& db, const llm::SharedLlmEngine& engine, const JobTable& jobs,
                         const db::AgentTask& job) {
    if (job.task_type == db::kUserReviewTask) return db::skip_task(db, job.id, "needs user approval");
    const JobKind* kind = find_job(jobs, job.task_type);
    if (!kind || !kind->run) return db::skip_task(db, job.id, "unknown task type");
    auto ran = kind->run(db, engine, job);
    if (ran) return {};
    const std::string why = ran.error().describe();
    log("[idle] Task {} failed: {}", job.id, why);
    if (auto skipped = db::skip_task(db, job.id, "error: " + why); !skipped) return skipped;
    if (job.task_type == "research") log_if_failed(settle_skipped_research(db), "[idle] Ledger of a failed research job");
    return {};
}

bool research_gate_closed(std::string_view line) {
    if (!priority::research_blocked()) return false;
    log("{} — {}", line, priority::research_blocked_reason());
    return true;
}

void enqueue_due_standing_works(db::Database& db) {
    if (auto queued = idle_enqueue_standing(db); !queued)
        log("[idle] enqueue_due_standing_works failed: {}", queued.error().describe());
}

Result<bool> run_one_idle_cycle(db::Database& db, const llm::SharedLlmEngine& engine) {
    return run_idle_cycle_with(db, engine, {});
}

Result<bool> run_idle_cycle_with(db::Database& db, const llm::SharedLlmEngine& engine, const CycleSeams& seams) {
    if (!engine.is_ready()) return false;
    if (research_gate_closed("[idle] Skipping cycle")) return false;
    agent::SEARCH_COUNT.store(0);
    agent::FETCH_COUNT.store(0);

    // A failed release is retried by the next cycle; nothing here depends on it.
    if (auto released = db::release_stuck_tasks(db); released && *released > 0) {
        log("[idle] Recovered {} stuck in_progress tasks", *released);
        log_if_failed(settle_skipped_research(db), "[idle] Ledger of released research jobs");
    }
    enqueue_due_standing_works(db);

    auto next = seams.draw ? db::next_pending_task(db, std::nullopt, seams.draw)
                           : db::next_pending_task(db, std::nullopt);
    if (!next) return std::unexpected(next.error().context("next idle job"));
    if (!*next) {
        auto generated = seams.maintenance ? seams.maintenance(db, engine) : generate_maintenance_tasks(db, engine);
        if (!generated) return std::unexpected(generated.error().context("maintenance jobs"));
        if (*generated > 0) log("[idle] Generated {} new tasks", *generated);
        return false;
    }
    const db::AgentTask& job = **next;
    log("[idle] Executing: {} — {}", job.task_type, truncate_utf8(job.description, 80));
    if (seams.after_pick) seams.after_pick(job);
    if (research_gate_closed("[idle] Skipping task before execution")) return false;

    auto claimed = db::mark_task_in_progress(db, job.id);
    if (!claimed) return std::unexpected(claimed.error().context(fmt::format("claim job {}", job.id)));
    if (!*claimed) {
        log("[idle] Task {} was taken by another cycle", job.id);
        return false;
    }
    if (auto ended = dispatch_idle_job(db, engine, seams.jobs ? *seams.jobs : idle_job_table(), job); !ended)
        return std::unexpected(ended.error().context(fmt::format("end job {}", job.id)));
    return true;
}

}  // namespace qv::research
