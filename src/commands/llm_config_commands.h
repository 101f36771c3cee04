// The settings view's model commands: get_llm_config, set_llm_preset, set_llm_advanced_config,
// list_llm_models, get_hardware_profile, get_llm_context_window and get_system_memory_mb.
//
// The launch settings live in ~/.quorvane-listener/llm-config.json. get_llm_config writes it
// only when it is missing or unreadable; the two setters write it, then restart the model
// server with it (load_llm_with_config, which tells the page through "llm:status"). A save
// that fails restarts nothing; a restart that fails leaves the new file in place. Nothing
// locks a save together with its restart: of two overlapping setters the file keeps the last
// save and the server the last restart. Both setters block for up to about two minutes.
#pragma once

#include <vector>

#include "commands/command_body.h"

namespace qv::llm {
struct LlmHost;
}

namespace qv::commands {

// The seven bodies; `host` must outlive every call.
std::vector<NamedBody> llm_config_command_bodies(const llm::LlmHost& host);

}  // namespace qv::commands
