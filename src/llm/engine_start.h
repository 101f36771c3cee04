// Starting the model server on demand (ensure_llm_ready) with a single-flight owner, and
// reloading it with a given configuration (load_llm_with_config). Both block the calling
// thread (a blocking worker) for up to about two minutes.
//
// The page's own start (initialize_llm) and model choice (load_llm_model) pick server, model
// and configuration with the same two choosers, so every start path agrees on what it loads.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "llm/hardware.h"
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
    // The memory probe reads MemTotal from here.
    std::filesystem::path meminfo = "/proc/meminfo";
    EventSink* events = nullptr;   // "llm:status" goes here
    std::chrono::milliseconds wait_round{500};
    // Set when a start found no model file, cleared by one that finds one; copies share it.
    std::shared_ptr<std::atomic<bool>> no_model_found = std::make_shared<std::atomic<bool>>(false);

    // start_options for a server program with or without a GPU back end.
    ServerStartOptions start_options_for(bool gpu_backend) const;
};

// Sends "llm:status" {status, detail[, model_name]} to the host's page, if it has one.
void emit_llm_status(const LlmHost& host, std::string_view status, const std::string& detail,
                     const std::optional<std::string>& model_name = std::nullopt);

// The stored configuration of llm-config.json, for `profile` and the installed models; the
// balanced preset (then saved) when there is none.
LlmConfig stored_llm_config(const LlmHost& host, const HardwareProfile& profile);

// A server start decided: the program, what it is given and the configuration.
struct ServerStart {
    std::filesystem::path server;
    bool mlx = false;
    bool gpu_backend = false; // llama-server with a GPU back end
    std::string model;        // the GGUF path, or the MLX model id
    std::string model_name;   // the file stem, or the MLX model id
    LlmConfig config;
};
enum class StartGap { NoServer, NoModel };

// The server program, its back end (MLX when the path contains "python"), the model for the
// memory and GPU at hand and the stored configuration (the CPU fallback without a GPU). Logs
// the back end and the model it found.
std::expected<ServerStart, StartGap> choose_server_start(const LlmHost& host);

// A model chosen by name on `server`.
struct NamedModel {
    std::string model;          // the GGUF path, or the MLX model id
    std::string display_name;   // what the page is told was loaded
    bool cpu_fallback = false;  // no GPU: the CPU-safe model and configuration
};
// MLX: the model id for the name. With a GPU: the installed model of exactly that name
// ("Model not found: {}"). Without: the E2B model, else any ("No AI model found"), logged.
Result<NamedModel> choose_named_model(const LlmHost& host, const std::filesystem::path& server,
                                      std::string_view model_name);

// What the page is told when no model file is installed: where one goes.
std::string no_model_text(const LlmModelManager& models);

// Errors: "No AI server found", no_model_text, "LLM init failed: {}", "Thread error: {}",
// "LLM init already in progress but did not become ready after 120s". Once a start found no
// model file, later calls fail at once, without a log line or a server search, until a model
// file is installed.
Status ensure_llm_ready(const LlmHost& host);

// Unloads the running server and starts one with `config`, telling the page through
// "llm:status" (loading, then ready or error). Errors: "No AI server found", "No AI model found",
// "Model not found: {}" (the running server is untouched then), "Failed to load AI: {}. Try
// Force Kill in Settings, then Reload.".
Status load_llm_with_config(const LlmHost& host, const LlmConfig& config);

}  // namespace qv::llm
