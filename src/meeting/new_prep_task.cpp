/*
 * Prepares a newly created prep on a background task: spawn_new_prep_task moves the task into a
 * closure, and run_new_prep_task opens its own database, builds and stores the briefing, then
 * calls plan_prep_research. The planner comes from a process-wide slot, guarded by a mutex because
 * installing and reading it may happen on different threads.
 */
#include "meeting/new_prep_task.h"

#include <mutex>

#include "core/log.h"
#include "core/log_failure.h"
#include "db/database.h"
#include "db/preps.h"
#include "llm/shared_engine.h"
#include "meeting/auto_briefing.h"
#include "memory/entity_key.h"

namespace qv::meeting {

namespace {

// A first round of research for a new prep; the maintenance pass plans more later, so the
// queue is not flooded at creation.
constexpr std::size_t kNewPrepResearchItems = 5;

struct NewPrepPlannerSlot {
    std::mutex mutex;
    PrepResearchPlanner planner;
};

// The function-local static is built on first use, and C++ makes that construction thread-safe, so
// a planner can be installed before anything else here has run.
NewPrepPlannerSlot& new_prep_planner_slot() {
    static NewPrepPlannerSlot slot;
    return slot;
}

}  // namespace

void set_prep_research_planner(PrepResearchPlanner planner) {
    auto& slot = new_prep_planner_slot();
    std::lock_guard lock(slot.mutex);
    slot.planner = std::move(planner);
}

Result<std::size_t> plan_prep_research(db::Database& db, const llm::SharedLlmEngine& engine, std::string_view prep_id,
                                       std::size_t max_new) {
    PrepResearchPlanner planner;
    {
        // The planner is copied under the lock and called after its release. A long planning run
        // therefore does not hold up set_prep_research_planner, and a planner that calls it does
        // not deadlock.
        auto& slot = new_prep_planner_slot();
        std::lock_guard lock(slot.mutex);
        planner = slot.planner;
    }
    if (!planner) return std::unexpected(Error("No research planner installed"));
    return planner(db, engine, prep_id, max_new);
}

void run_new_prep_task(const NewPrepTask& task) {
    const auto participants = memory::normalize_entity_list(task.people);
    // A list that normalises to no names ends the task before the database opens, so neither
    // briefing nor research follows.
    if (participants.empty()) return;
    auto db = db::Database::open(task.app_data_dir);
    if (!db) {
        log("[briefing] Background DB error: {}", db.error().describe());
        return;
    }
    const auto engine = llm::SharedLlmEngine::from_arc(task.slot);
    auto packet = generate_auto_briefing(engine, *db, participants, task.title);
    if (!packet) {
        log("[briefing] Auto-briefing failed: {}", packet.error().describe());
    } else {
        // A lost briefing is rebuilt by the next refresh; the task goes on to research.
        log_if_failed(db::update_meeting_prep_field(*db, task.prep_id, "context_cache", packet->to_json()),
                      "[prep] Storing context cache");
        log("[briefing] Auto-generated briefing for prep {} ({} facts, {} people)", task.prep_id,
            packet->facts.size(), packet->people.size());
    }
    log_if_failed(plan_prep_research(*db, engine, task.prep_id, kNewPrepResearchItems), "[prep] Planning research");
    log("[prep] Generated background research tasks for prep {}", task.prep_id);
}

void spawn_new_prep_task(const TaskSpawner& spawn, NewPrepTask task) {
    spawn_background(spawn, [task = std::move(task)] { run_new_prep_task(task); });
}

}  // namespace qv::meeting
