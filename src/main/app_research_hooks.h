// The idle worker's research planner, which the meeting library's new-prep task and the agent's
// prep-deep run call through meeting::plan_prep_research; the start-up installs it.
#pragma once

#include "meeting/new_prep_task.h"

namespace qv::main {

meeting::PrepResearchPlanner app_prep_research_planner();

}  // namespace qv::main
