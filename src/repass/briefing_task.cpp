/*
 * Queues a briefing job for one prep and runs a single idle cycle on the spot, logging each
 * failure instead of returning it, since nobody waits for the result.
 */
#include "repass/briefing_task.h"

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "llm/shared_engine.h"

namespace qv::repass {

void run_immediate_briefing(const BriefingTask& task) {
    auto db = db::Database::open(task.app_data_dir);
    if (!db) {
        log("[notes] DB error: {}", db.error().describe());
        return;
    }
    const auto engine = llm::SharedLlmEngine::from_arc(task.slot);
    auto queued = db::add_agent_task(*db, {.task_type = "generate_notes",
                                           .description = "Generate briefing (user requested)",
                                           .priority = 1,
                                           .prep_id = task.prep_id,
                                           .context = nlohmann::json{{"prep_id", task.prep_id}}.dump()});
    // A failed insert does not end the task: the cycle below still runs and can take a job that
    // was already queued.
    if (!queued) log("[notes] Could not queue the briefing job: {}", queued.error().describe());
    auto ran = task.cycle(*db, engine);
    if (!ran) {
        log("[notes] Generation failed: {}", ran.error().describe());
        return;
    }
    if (!*ran) {
        log("[notes] Idle cycle skipped; the briefing for prep {} stays queued", task.prep_id);
        return;
    }
    log("[notes] Immediate note generation complete for prep {}", task.prep_id);
    // Dumping the id as JSON makes the payload a quoted string, so listeners must parse it.
    if (task.events) task.events->emit("notes-updated", nlohmann::json(task.prep_id).dump());
}

void spawn_immediate_briefing(Runtime& runtime, BriefingTask task) {
    // The closure owns the task, but `events` is a raw pointer and must outlive the posted work.
    runtime.post_blocking([task = std::move(task)] { run_immediate_briefing(task); });
}

}  // namespace qv::repass
