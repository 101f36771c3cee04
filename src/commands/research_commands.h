// The page's hold on the idle worker and background research: run_idle_cycle (one cycle on the
// blocking pool, started while the user is idle), the research pause and its end, and the
// per-entity research preference. The rules live in src/research.
#pragma once

#include "commands/command_body.h"
#include "research/idle_task.h"

namespace qv::commands {

// The idle task over the application state; `state` outlives the record.
research::IdleApp idle_app(session::AppState& state);

Result<Json> run_idle_cycle(const research::IdleApp& app, const Args& args);   // true when started
Result<Json> pause_background_research(const Args& args);                      // null
Result<Json> resume_background_research(const Args& args);                     // null
Result<Json> set_research_preference(db::Database& db, const Args& args);      // null
Result<Json> get_research_preference(db::Database& db, const Args& args);      // the text

}  // namespace qv::commands
