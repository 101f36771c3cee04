/*
 * Starts one idle cycle on the runtime's blocking pool and announces a cycle that ran.
 * start_idle_cycle checks its conditions and posts run_idle_task, which works with handles of its
 * own and logs failures, as no caller waits for them.
 */
#include "research/idle_task.h"

#include "core/events.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/database.h"
#include "research/idle_cycle.h"

namespace qv::research {

bool start_idle_cycle(const IdleApp& app) {
    if (research_gate_closed("[idle] Skipping")) return false;
    if (app.is_recording()) return false;
    // Only a loaded model: this command never starts one.
    if (!app.engine.is_ready()) return false;
    Runtime& runtime = app.runtime ? *app.runtime : Runtime::global();
    // The lambda copies app, because the caller's object may be gone when the task runs; events is
    // copied as a bare pointer, so the sink must outlive the task.
    runtime.post_blocking([app] { run_idle_task(app); });
    return true;
}

void run_idle_task(const IdleApp& app) {
    if (research_gate_closed("[idle] Background worker skipped")) return;
    auto db = db::Database::open(app.app_data_dir);
    if (!db) {
        log("[idle] Background DB error: {}", db.error().describe());
        return;
    }
    const auto engine = llm::SharedLlmEngine::from_arc(app.engine.slot());
    auto ran = app.cycle ? app.cycle(*db, engine) : run_one_idle_cycle(*db, engine);
    if (!ran) {
        log("[idle] Cycle failed: {}", ran.error().describe());
        return;
    }
    if (!*ran) return;
    log("[idle] Cycle complete");
    if (app.events) app.events->emit("notes-updated", "\"idle\"");
}

}  // namespace qv::research
