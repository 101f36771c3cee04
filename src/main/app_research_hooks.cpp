/*
 * Hands out the research library's planning function as the meeting library's planner.
 */
#include "main/app_research_hooks.h"

#include "research/planner.h"

namespace qv::main {

meeting::PrepResearchPlanner app_prep_research_planner() { return research::plan_and_queue_prep_research; }

}  // namespace qv::main
