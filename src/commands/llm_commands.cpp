/*
 * Starts, swaps, stops and reports on the local model server through the host's engine slot. The
 * two loading commands settle on a server and a model first, then load into the slot, then record
 * the model's name and tell the page. That name is kept apart from the engine, so a command that
 * loads or unloads must also set or clear it. INIT_IN_PROGRESS turns a second initialize_llm away
 * and is what get_llm_status reports as "loading".
 */
#include "commands/llm_commands.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "commands/model_access.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "llm/engine_start.h"
#include "llm/llm_priority.h"
#include "memory/fact_store.h"

namespace qv::commands {
namespace {

using llm::SharedLlmEngine;

constexpr std::string_view kNoServerHelp = "No AI server found (need MLX Python env or llama-server)";

// A start is also when facts nobody used for long are aged out (at most once a day).
void llm_decay_stale_facts(db::Database& db) {
    // A failed pass is passed over in silence, since ageing facts out must not spoil a start that
    // has already succeeded.
    auto removed = memory::LocalFactStore(db).decay_and_compact(30, 500, 0.3);
    if (removed && *removed > 0) log("[memory] Decayed {} stale facts on startup", *removed);
}

}  // namespace

Result<Json> initialize_llm(const ModelServices& model, const Args&) {
    const llm::LlmHost& host = model.llm;
    if (host.engine.is_ready()) return Json();
    // exchange returns the old value, so of two calls arriving together one sees false and goes
    // on, the other sees true and leaves. The one that leaves answers success while the model may
    // still be loading, so success here does not mean ready.
    if (llm::INIT_IN_PROGRESS.exchange(true)) {
        log("[llm] Init already in progress, skipping duplicate call");
        return Json();
    }
    llm::emit_llm_status(host, "loading", "Loading AI model...");
    log("[llm] Initializing local AI...");
    auto start = llm::choose_server_start(host);
    if (!start) {
        // Released here, so the next call tries again.
        llm::INIT_IN_PROGRESS = false;
        // Only a missing model sets no_model_found; with no server the flag keeps its earlier
        // value, because nothing was learned about models.
        const bool no_server = start.error() == llm::StartGap::NoServer;
        if (!no_server) *host.no_model_found = true;
        const std::string text = no_server ? std::string(kNoServerHelp) : llm::no_model_text(host.models);
        log("[llm] {}", text);
        llm::emit_llm_status(host, "error", text);
        return fail(text, ErrorKind::NotFound);
    }
    *host.no_model_found = false;
    Status loaded;
    try {
        loaded = SharedLlmEngine::load_static(host.engine.slot(), start->server, start->model, start->config,
                                              host.start_options_for(start->gpu_backend));
    } catch (const std::exception& e) {
        llm::INIT_IN_PROGRESS = false;
        return failf("Thread error: {}", e.what());
    }
    if (!loaded) {
        auto text = fmt::format("Failed to start AI: {}", loaded.error().message());
        log("[llm] {}", text);
        llm::emit_llm_status(host, "error", text);
        return fail(text, ErrorKind::Unavailable);
    }
    SharedLlmEngine::set_model_name(start->model_name);
    // A recording may already be running when the model comes up, so the engine's priority is
    // matched to it at once.
    host.engine.adjust_priority(host.is_recording());
    llm::emit_llm_status(host, "ready", "AI ready", start->model_name);
    log("[llm] Local AI ready ({})", start->model_name);
    llm_decay_stale_facts(model.db);
    return Json();
}

Result<Json> load_llm_model(const llm::LlmHost& host, const Args& args) {
    const std::string& requested = args.text("modelName");
    // The server and the model are both settled before anything is unloaded, so an unknown name or
    // a missing server leaves the current model running.
    auto server = host.find_server();
    if (!server) return fail("No AI server found", ErrorKind::NotFound);
    auto chosen = llm::choose_named_model(host, *server, requested);
    if (!chosen) return std::unexpected(chosen.error());
    const std::string& name = chosen->display_name;
    // The fallback can be the very model asked for, and then there is no substitution to log. From
    // here on `name`, not `requested`, is what gets saved, loaded and shown.
    if (chosen->cpu_fallback && name != requested)
        log("[llm] Requested model {} requires a GPU backend; loading CPU-safe fallback {}", requested, name);
    llm::emit_llm_status(host, "loading", fmt::format("Loading {}...", name));
    // From this point the previous model is gone, and a failed load below does not bring it back.
    host.engine.unload();

    const auto profile = llm::HardwareProfile::detect();
    llm::LlmConfig config;
    if (chosen->cpu_fallback) {
        config = llm::LlmConfig::cpu_fallback(name, profile);
        // The CPU settings replace the launch numbers only: the stored speculation and its
        // throughput record stay, as the setters keep them.
        llm::preserve_speculative_sections(config);
    } else {
        // The stored settings may name another model, so the name is replaced before they are
        // saved and used.
        config = llm::stored_llm_config(host, profile);
        config.model_name = name;
    }
    // The choice is remembered even when this load fails; a failed save only loses that.
    if (auto path = llm::default_llm_config_path()) log_if_failed(config.save(*path), "[llm] Saving the chosen model");

    Status loaded;
    try {
        loaded = SharedLlmEngine::load_static(host.engine.slot(), *server, chosen->model, config,
                                              host.start_options_for(!chosen->cpu_fallback));
    } catch (const std::exception& e) {
        return failf("Thread error: {}", e.what());
    }
    if (!loaded) {
        auto text = fmt::format("Failed to load {}: {}", name, loaded.error().message());
        llm::emit_llm_status(host, "error", text);
        return fail(text, ErrorKind::Unavailable);
    }
    SharedLlmEngine::set_model_name(name);
    llm::emit_llm_status(host, "ready", "AI ready", name);
    log("[llm] Loaded model: {}", name);
    return Json();
}

Result<Json> unload_llm(const llm::LlmHost& host, const Args&) {
    // With nothing to unload, the name and the page's status stay as they are.
    if (!host.engine.unload()) return Json();
    SharedLlmEngine::set_model_name("");
    log("[llm] LLM unloaded to free memory");
    llm::emit_llm_status(host, "unloaded", "AI unloaded — select a model to reload");
    return Json();
}

Result<Json> force_kill_llm(const llm::LlmHost& host, const Args&) {
    log("[llm] Force kill requested");
    // Read before the unload, while the engine can still name its port; without one, the
    // configured start port is used.
    const auto port = host.engine.port().value_or(host.start_options.port);
    host.engine.unload();
    SharedLlmEngine::set_model_name("");
    // Cleared so that an initialize_llm after the kill is not turned away as a duplicate.
    llm::INIT_IN_PROGRESS = false;
    std::size_t killed = 0;
    // Catches what the unload left on the port. If the port cannot be freed, the reason is logged
    // and the command still succeeds, reporting 0 processes.
    auto freed = llm::free_server_port(port);
    if (freed) killed = *freed;
    else log("[llm] {}; leaving it alone", freed.error().message());
    log("[llm] Force killed {} processes on port {}", killed, port);
    llm::emit_llm_status(host, "unloaded", "AI force-killed. Click Reload to restart.");
    return Json(fmt::format("Force killed {} processes", killed));
}

// Asks the port as well as the engine's own state, so this can be false while get_llm_status,
// which looks at the engine alone, says "ready".
Result<Json> is_llm_ready(const llm::LlmHost& host, const Args&) {
    return Json(host.engine.is_ready() && host.engine.port_alive());
}

Result<Json> get_llm_status(const llm::LlmHost& host, const Args&) {
    using nlohmann::json;   // built key by key: alphabetical
    const bool ready = host.engine.is_ready();
    const bool available = host.models.find_any_model(host.models.models_dir).has_value();
    const std::string name = SharedLlmEngine::loaded_model_name();
    const bool loading = llm::INIT_IN_PROGRESS.load();
    // The first match wins. With ready false, loading true and no model on disk the answer is
    // "loading", not "not_downloaded".
    const char* status = ready ? "ready" : loading ? "loading" : available ? "unloaded" : "not_downloaded";
    // The path is cleaned because nlohmann's dump throws on invalid UTF-8, which a directory name
    // may contain. An empty model name is sent as null.
    return json{{"status", status},
                {"ready", ready},
                {"model_available", available},
                {"models_dir", sanitize_utf8(host.models.models_dir.string())},
                {"model_name", name.empty() ? json(nullptr) : json(name)}};
}

Result<Json> stop_generation(const llm::LlmHost& host, const Args&) {
    hold_background_for_user();
    // An assistant run between its model requests (running tools) ends at its next step.
    llm::llm_priority::request_stop();
    // The stream is stopped through the engine before the general cancel, which would end the
    // same curl child and could leave the engine nothing to name.
    host.engine.cancel_generation();
    llm::llm_priority::cancel_active_llm_http("stop_generation");
    return Json();
}

}  // namespace qv::commands
