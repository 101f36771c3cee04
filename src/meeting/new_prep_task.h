// The new-prep task: right after a meeting prep is created, store an automatic briefing built
// from what memory holds about its participants, then have the research planner queue
// background research for it. Nothing reaches the page; every step logs and goes on.
//
//   spawn_new_prep_task(runtime_spawn, {.people = "Dana Reyes, Lee", .app_data_dir = dir,
//                                       .title = "Acme renewal", .prep_id = id, .slot = slot});
//
// The research planner lives above this library; src/main installs it with
// set_prep_research_planner. Until then, planning counts as failed.
//
// Thread rule: the task opens its own Database and engine handle; the planner hook may be set
// from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "meeting/prep_import.h"

namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::meeting {

// Plans and queues at most `max_new` research items for the prep; the number queued.
using PrepResearchPlanner = std::function<Result<std::size_t>(db::Database&, const llm::SharedLlmEngine&,
                                                              std::string_view prep_id, std::size_t max_new)>;
// Installs the planner; an empty function removes it.
void set_prep_research_planner(PrepResearchPlanner planner);
// Runs the installed planner; "No research planner installed" when there is none.
Result<std::size_t> plan_prep_research(db::Database& db, const llm::SharedLlmEngine& engine, std::string_view prep_id,
                                       std::size_t max_new);

struct NewPrepTask {
    std::string people;   // the comma-separated names given at creation; may be empty
    std::filesystem::path app_data_dir;
    std::string title;
    std::string prep_id;
    std::shared_ptr<llm::EngineSlot> slot;
};

void run_new_prep_task(const NewPrepTask& task);
void spawn_new_prep_task(const TaskSpawner& spawn, NewPrepTask task);

}  // namespace qv::meeting
