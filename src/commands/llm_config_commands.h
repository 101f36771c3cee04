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

#include "commands/command_body.h"

namespace qv::commands {

// The stored configuration and `speculative_resolved`, and `preset_choices`: what each preset
// would run on this machine, as the reload would start it ({gpu_backend (null when no server
// program is found), presets: [{preset, model_name, threads, context_size, gpu_layers}]}).
// Without a GPU back end every preset runs the CPU fallback's settings.
Result<Json> get_llm_config(const llm::LlmHost& host, const Args& args);
Result<Json> set_llm_preset(const llm::LlmHost& host, const Args& args);
Result<Json> set_llm_advanced_config(const llm::LlmHost& host, const Args& args);
// Each file with what its header says (architecture, name, size label, trained context, layers;
// null where the file says nothing or cannot be read). Only a file of one of the catalogue's
// families is called by that family's name.
Result<Json> list_llm_models(const llm::LlmHost& host, const Args& args);

Result<Json> get_hardware_profile(const Args& args);
Result<Json> get_llm_context_window(const llm::LlmHost& host, const Args& args);
// Unlike the engine's own reading there is no 8000 MB stand-in: the page shows the failure.
Result<Json> get_system_memory_mb(const llm::LlmHost& host, const Args& args);

}  // namespace qv::commands
