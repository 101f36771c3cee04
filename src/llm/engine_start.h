// Starting the model server on demand (ensure_llm_ready) with a single-flight owner, and
// reloading it with a given configuration (load_llm_with_config). Both block the calling
// thread (a blocking worker) for up to about two minutes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/error.h"
#include "llm/llm_config.h"
#include "llm/model_manager.h"
#include "llm/shared_engine.h"

namespace qv {
class EventSink;
}

namespace qv::llm {

// What the application state lends the start paths.
struct LlmHost {
    SharedLlmEngine engine;
    LlmModelManager models;
    std::function<bool()> is_recording = [] { return false; };
    // Where the server listens and how it is found; tests point these elsewhere.
    ServerStartOptions start_options;
    std::function<std::optional<std::filesystem::path>()> find_server = [] { return find_best_server(); };
    std::function<bool(const std::filesystem::path&)> gpu_available = llama_server_metal_available;
    EventSink* events = nullptr;   // "llm:status" goes here
    std::chrono::milliseconds wait_round{500};
};

// Errors: "No AI server found", "No AI model found", "LLM init failed: {}", "Thread error: {}",
// "LLM init already in progress but did not become ready after 120s".
Status ensure_llm_ready(const LlmHost& host);

// Unloads the running server and starts one with `config`, telling the page through
// "llm:status" (loading, then ready or error). Errors: "No AI server found", "No AI model found",
// "Model not found: {}" (the running server is untouched then), "Failed to load AI: {}. Try
// Force Kill in Settings, then Reload.".
Status load_llm_with_config(const LlmHost& host, const LlmConfig& config);

}  // namespace qv::llm
