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

#include "commands/command_body.h"
#include "commands/model_access.h"

namespace qv::commands {

// A start is also when facts nobody used for long are aged out.
Result<Json> initialize_llm(const ModelServices& model, const Args& args);
Result<Json> load_llm_model(const llm::LlmHost& host, const Args& args);
Result<Json> unload_llm(const llm::LlmHost& host, const Args& args);
// Only a server of ours is stopped on the port, never a client of it or another program (nor
// this one): a foreign listener is named in the log and left running.
Result<Json> force_kill_llm(const llm::LlmHost& host, const Args& args);
Result<Json> is_llm_ready(const llm::LlmHost& host, const Args& args);
Result<Json> get_llm_status(const llm::LlmHost& host, const Args& args);
Result<Json> stop_generation(const llm::LlmHost& host, const Args& args);

}  // namespace qv::commands
