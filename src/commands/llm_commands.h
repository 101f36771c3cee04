// The commands that run the local model server for the page: initialize_llm, load_llm_model,
// unload_llm, force_kill_llm, is_llm_ready, get_llm_status and stop_generation. The page
// follows the server through "llm:status" events:
//
//   unloaded --initialize_llm / load_llm_model--> loading --> ready | error
//   ready --load_llm_model--> loading (the running server is stopped first) --> ready | error
//   ready --unload_llm / force_kill_llm--> unloaded
//
// initialize_llm is single-flight through llm::INIT_IN_PROGRESS: a second call during a start
// answers null at once. load_llm_model takes no flag; the load that ends last holds the slot.
// Starting and loading block the calling worker for up to about two minutes.
#pragma once

#include <vector>

#include "commands/command_body.h"

namespace qv::session {
struct AppState;
}

namespace qv::commands {

// The seven bodies; `state` must outlive every call.
std::vector<NamedBody> llm_command_bodies(session::AppState& state);

}  // namespace qv::commands
