/*
 * Brings up the one shared model server, either on demand or as a reload with a given
 * configuration. An on-demand call first checks the running engine, then competes for
 * INIT_IN_PROGRESS: the winner chooses program, model and configuration and loads them, while the
 * others poll until the engine is ready or the flag is free to take over. A reload chooses first,
 * then unloads, waits for the old port to fall silent and loads again, reporting each stage to the
 * page. Both paths hand their choice to SharedLlmEngine::load_static and set the model name only
 * after it succeeds. The no_model_found flag, shared by copies of the host, keeps repeated calls
 * cheap while nothing is installed.
 */
#include "llm/engine_start.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/thread.h"

namespace qv::llm {
namespace {

// With the 500 ms round a waiter waits about the owner's 120 s readiness limit; the error text
// names 120 s and moves with it.
constexpr int kWaitRounds = 240;
// 20 checks 250 ms apart give the unloaded server about 5 s to release its port on its own
// before it is killed; less kills servers that were still shutting down cleanly.
constexpr int kPortWaits = 20;
constexpr std::string_view kDefaultMlxModel = "mlx-community/gemma-4-e4b-it-4bit";

// Both halves are needed: the engine can still count as ready after its server process has died,
// and only the port shows that.
bool start_ready(const LlmHost& host) { return host.engine.is_ready() && host.engine.port_alive(); }

Status start_cancelled() { return fail("LLM server start cancelled", ErrorKind::Cancelled); }

// The test covers the whole path, not just the file name, and is case-sensitive: /usr/bin/python3
// selects MLX, /usr/bin/llama-server does not.
bool start_is_mlx(const std::filesystem::path& server) {
    return sanitize_utf8(server.string()).find("python") != std::string::npos;
}

std::vector<std::string> start_model_names(const LlmHost& host) {
    std::vector<std::string> names;
    for (const auto& m : host.models.list_available_models()) names.push_back(m.name);
    return names;
}

Status no_model_error(const LlmHost& host) { return fail(no_model_text(host.models), ErrorKind::NotFound); }

// Still none installed since a start found none: every model caller asks, and each start would
// search for the server and log again.
bool still_no_model(const LlmHost& host) {
    // The flag is tested first, so the models are listed only after a start has come up empty. A
    // newly placed file makes this false at once, though the flag itself stays set until a start
    // finds the model.
    return *host.no_model_found && host.models.list_available_models().empty();
}

// Call only after winning INIT_IN_PROGRESS. A failed choice or an exception gives the flag back
// here, so that a waiter can become owner on its next round instead of running into the timeout.
Status start_as_owner(const LlmHost& host) {
    auto start = choose_server_start(host);
    if (!start) {
        INIT_IN_PROGRESS = false;
        if (start.error() == StartGap::NoServer) return fail("No AI server found", ErrorKind::NotFound);
        // exchange returns the old value, so the line is logged on the first miss only, and again
        // after a start that found a model has cleared the flag.
        if (!host.no_model_found->exchange(true))
            log("[llm] No language model installed; model work waits until a .gguf file is placed in {}",
                sanitize_utf8(host.models.models_dir.string()));
        return no_model_error(host);
    }
    *host.no_model_found = false;
    Status loaded;
    try {
        loaded = SharedLlmEngine::load_static(host.engine.slot(), start->server, start->model, start->config,
                                              host.start_options_for(start->gpu_backend));
    } catch (const std::exception& e) {
        INIT_IN_PROGRESS = false;
        return failf("Thread error: {}", e.what());
    }
    if (!loaded) return failf("LLM init failed: {}", loaded.error().message());
    SharedLlmEngine::set_model_name(start->model_name);
    host.engine.adjust_priority(host.is_recording());
    return {};
}

}  // namespace

std::string no_model_text(const LlmModelManager& models) {
    return fmt::format("No AI model found. Place a .gguf file in {}/", sanitize_utf8(models.models_dir.string()));
}

ServerStartOptions LlmHost::start_options_for(bool gpu_backend) const {
    ServerStartOptions options = start_options;
    options.gpu_backend = gpu_backend;
    return options;
}

// Without a usable config path the balanced preset is built in memory from the same profile and
// names.
LlmConfig stored_llm_config(const LlmHost& host, const HardwareProfile& profile) {
    auto names = start_model_names(host);
    auto path = default_llm_config_path();
    return path ? LlmConfig::load_or_detect(*path, profile, names) : LlmConfig::for_preset("balanced", profile, names);
}

void emit_llm_status(const LlmHost& host, std::string_view status, const std::string& detail,
                     const std::optional<std::string>& model_name) {
    if (!host.events) return;
    // dump() throws on text that is not valid UTF-8, so callers must pass clean strings. Without a
    // model name the key is left out rather than sent as null.
    nlohmann::ordered_json payload = {{"status", status}, {"detail", detail}};
    if (model_name) payload["model_name"] = *model_name;
    host.events->emit("llm:status", payload.dump());
}

std::expected<ServerStart, StartGap> choose_server_start(const LlmHost& host) {
    auto server = host.find_server();
    if (!server) return std::unexpected(StartGap::NoServer);
    ServerStart start{.server = *server, .mlx = start_is_mlx(*server)};
    log("[llm] Using {} backend: {}", start.mlx ? "MLX" : "llama.cpp", sanitize_utf8(server->string()));
    // MLX counts as having a GPU without probing the program, and so gets the stored
    // configuration, yet gpu_backend stays false for it because that field concerns llama-server
    // alone.
    const bool gpu = start.mlx || host.gpu_available(*server);
    start.gpu_backend = gpu && !start.mlx;
    const auto memory_mb = get_system_memory_mb_internal(host.meminfo);
    if (start.mlx) {
        auto gguf = host.models.best_model_for_system(memory_mb);
        // With no GGUF installed, or a stem that is not UTF-8, a built-in stem stands in. The MLX
        // branch therefore always yields a model and cannot end in NoModel.
        std::string stem = gguf && is_valid_utf8(gguf->stem().string()) ? gguf->stem().string() : "gemma-4-E4B-it-Q4_K_M";
        start.model = start.model_name = gguf_to_mlx_model_id(stem).value_or(std::string(kDefaultMlxModel));
        log("[llm] MLX model: {} (from GGUF: {})", start.model, stem);
    } else {
        auto path = select_llama_model_for_backend(host.models, memory_mb, gpu);
        if (!path) return std::unexpected(StartGap::NoModel);
        std::error_code ec;
        // The error_code overload keeps an unreadable size from throwing; it is logged as 0.0GB. A
        // file of 4,980,000,000 bytes shows as 5.0GB.
        const auto bytes = std::filesystem::file_size(*path, ec);
        log("[llm] Found model: {} ({:.1f}GB)", sanitize_utf8(path->string()),
            ec ? 0.0 : static_cast<double>(bytes) / 1e9);
        // The path is passed on unsanitized, since the server has to open exactly this file; only
        // the logged copy is cleaned.
        start.model = path->string();
        start.model_name = model_name_from_path(*path);
    }
    const auto profile = HardwareProfile::detect();
    if (gpu) {
        start.config = stored_llm_config(host, profile);
        // The stored configuration may name another model, so the name is overwritten with the one
        // chosen here.
        start.config.model_name = start.model_name;
    } else {
        start.config = LlmConfig::cpu_fallback(start.model_name, profile);
    }
    return start;
}

// For MLX the name is only mapped to an id, with the default for unknown names; installed files
// are not consulted. Without a GPU the requested name is ignored, so callers must use display_name
// from the result.
Result<NamedModel> choose_named_model(const LlmHost& host, const std::filesystem::path& server,
                                      std::string_view model_name) {
    if (start_is_mlx(server)) {
        auto id = gguf_to_mlx_model_id(model_name).value_or(std::string(kDefaultMlxModel));
        return NamedModel{.model = id, .display_name = id};
    }
    if (host.gpu_available(server)) {
        auto models = host.models.list_available_models();
        auto it = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.name == model_name; });
        if (it == models.end()) return failf("Model not found: {}", model_name);
        return NamedModel{.model = it->path.string(), .display_name = std::string(model_name)};
    }
    constexpr std::uint64_t memory_not_consulted = 0;   // without a GPU back end
    auto path = select_llama_model_for_backend(host.models, memory_not_consulted, false);
    if (!path) return fail(no_model_text(host.models), ErrorKind::NotFound);
    return NamedModel{.model = path->string(), .display_name = model_name_from_path(*path), .cpu_fallback = true};
}

Status ensure_llm_ready(const LlmHost& host) {
    const auto quit = host.engine.quit_token();
    if (host.engine.is_ready()) {
        if (host.engine.port_alive()) return {};
        log("[llm] Server crashed, restarting...");
        host.engine.unload();
    }
    if (quit.stop_requested()) return start_cancelled();
    if (still_no_model(host)) return no_model_error(host);
    log("[llm] Auto-initializing LLM...");
    // The exchange decides ownership in one atomic step: of several callers arriving together, one
    // reads false and starts the server, the rest read true and wait.
    if (!INIT_IN_PROGRESS.exchange(true)) return start_as_owner(host);
    log("[llm] Init already in progress, waiting for owner");
    for (int round = 0; round < kWaitRounds; ++round) {
        // The first round checks without sleeping. The other 239 sleep 500 ms each by default,
        // 119.5 s in total, and a quit ends the wait early.
        if (round > 0 && !sleep_unless_stopped(quit, host.wait_round)) return start_cancelled();
        if (start_ready(host)) return {};
        // When the owner found no model, waiters fail here with the same error rather than
        // repeating the search or sitting out the timeout.
        if (still_no_model(host)) return no_model_error(host);
        if (!INIT_IN_PROGRESS.exchange(true)) {
            log("[llm] Previous init owner released before ready; retrying as owner");
            return start_as_owner(host);
        }
    }
    return fail("LLM init already in progress but did not become ready after 120s", ErrorKind::Timeout);
}

Status load_llm_with_config(const LlmHost& host, const LlmConfig& given) {
    using namespace std::chrono_literals;
    // Server and model are settled before anything is unloaded, so a failure up to here leaves the
    // running engine in place and sends the page no status.
    auto server = host.find_server();
    if (!server) return fail("No AI server found", ErrorKind::NotFound);
    auto chosen = choose_named_model(host, *server, given.model_name);
    if (!chosen) return std::unexpected(chosen.error());
    LlmConfig config = given;
    if (chosen->cpu_fallback) config = LlmConfig::cpu_fallback(chosen->display_name, HardwareProfile::detect());
    else config.model_name = chosen->display_name;
    const std::string& model = chosen->model;
    emit_llm_status(host, "loading", fmt::format("Loading {}...", config.model_name));
    if (host.engine.is_ready()) log("[llm] Unloading current model before reload...");
    // The port the unloaded server had: the default one when none ran.
    const auto port = host.engine.port().value_or(host.start_options.port);
    host.engine.unload();

    // After a quit the sleeps below return early, so the shutdown is not held up by the full port
    // wait.
    const auto quit = host.engine.quit_token();
    for (int i = 0; i < kPortWaits && llm_server_port_alive(port); ++i)
        if (!sleep_unless_stopped(quit, 250ms)) break;
    if (!llm_server_port_alive(port)) {
        (void)sleep_unless_stopped(quit, 500ms);
    } else {
        log("[llm] Port {} still occupied after wait, force-killing...", port);
        // Only a server of ours is killed; the start below goes to another port if a program
        // that is not ours holds this one.
        log_if_failed(free_server_port(port), fmt::format("[llm] Freeing port {}", port));
        (void)sleep_unless_stopped(quit, 1s);
    }

    Status loaded;
    try {
        loaded = SharedLlmEngine::load_static(host.engine.slot(), *server, model, config,
                                              host.start_options_for(!chosen->cpu_fallback));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!loaded) {
        // Frees the owner flag after a failed load, so the next on-demand call can start the
        // server instead of waiting for an owner that is gone.
        INIT_IN_PROGRESS = false;
        auto text = fmt::format("Failed to load AI: {}. Try Force Kill in Settings, then Reload.", loaded.error().message());
        emit_llm_status(host, "error", text);
        return fail(text);
    }
    // The name is set before "ready" goes out, so a page reacting to that status finds the new
    // model's name.
    SharedLlmEngine::set_model_name(config.model_name);
    emit_llm_status(host, "ready", "AI ready", config.model_name);
    return {};
}

}  // namespace qv::llm
