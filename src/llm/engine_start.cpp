#include "llm/engine_start.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/log.h"
#include "core/text.h"
#include "llm/hardware.h"

namespace qv::llm {
namespace {

constexpr int kWaitRounds = 240;
constexpr int kPortWaits = 20;

void start_status(const LlmHost& host, std::string_view status, const std::string& detail,
                  const std::optional<std::string>& model_name = std::nullopt) {
    if (!host.events) return;
    nlohmann::ordered_json payload = {{"status", status}, {"detail", detail}};
    if (model_name) payload["model_name"] = *model_name;
    host.events->emit("llm:status", payload.dump());
}

bool start_ready(const LlmHost& host) {
    return host.engine.is_ready() && llm_server_port_alive(host.start_options.port);
}

Status start_as_owner(const LlmHost& host) {
    auto server = host.find_server();
    if (!server) {
        INIT_IN_PROGRESS = false;
        return fail("No AI server found", ErrorKind::NotFound);
    }
    const bool mlx = sanitize_utf8(server->string()).find("python") != std::string::npos;
    const bool metal = mlx || host.gpu_available(*server);
    const auto memory_mb = get_system_memory_mb_internal();
    std::string model, model_name;
    if (mlx) {
        auto gguf = host.models.best_model_for_system(memory_mb);
        std::string stem = gguf && is_valid_utf8(gguf->stem().string()) ? gguf->stem().string() : "gemma-4-E4B-it-Q4_K_M";
        model = model_name = gguf_to_mlx_model_id(stem).value_or("mlx-community/gemma-4-e4b-it-4bit");
    } else {
        auto path = select_llama_model_for_backend(host.models, memory_mb, metal);
        if (!path) {
            INIT_IN_PROGRESS = false;
            return fail("No AI model found", ErrorKind::NotFound);
        }
        model = path->string();
        model_name = model_name_from_path(*path);
    }
    auto profile = HardwareProfile::detect();
    LlmConfig config;
    if (mlx || metal) {
        std::vector<std::string> names;
        for (const auto& m : host.models.list_available_models()) names.push_back(m.name);
        auto path = default_llm_config_path();
        config = path ? LlmConfig::load_or_detect(*path, profile, names) : LlmConfig::for_preset("balanced", profile, names);
        config.model_name = model_name;
    } else {
        config = LlmConfig::cpu_fallback(model_name, profile);
    }
    Status loaded;
    try {
        loaded = SharedLlmEngine::load_static(host.engine.slot(), *server, model, config, host.start_options);
    } catch (const std::exception& e) {
        INIT_IN_PROGRESS = false;
        return failf("Thread error: {}", e.what());
    }
    if (!loaded) return failf("LLM init failed: {}", loaded.error().message());
    SharedLlmEngine::set_model_name(model_name);
    host.engine.adjust_priority(host.is_recording());
    return {};
}

}  // namespace

Status ensure_llm_ready(const LlmHost& host) {
    if (host.engine.is_ready()) {
        if (llm_server_port_alive(host.start_options.port)) return {};
        log("[llm] Server crashed, restarting...");
        host.engine.unload();
    }
    log("[llm] Auto-initializing LLM...");
    if (!INIT_IN_PROGRESS.exchange(true)) return start_as_owner(host);
    log("[llm] Init already in progress, waiting for owner");
    for (int round = 0; round < kWaitRounds; ++round) {
        if (round > 0) std::this_thread::sleep_for(host.wait_round);
        if (start_ready(host)) return {};
        if (!INIT_IN_PROGRESS.exchange(true)) {
            log("[llm] Previous init owner released before ready; retrying as owner");
            return start_as_owner(host);
        }
    }
    return fail("LLM init already in progress but did not become ready after 120s", ErrorKind::Timeout);
}

Status load_llm_with_config(const LlmHost& host, const LlmConfig& given) {
    using namespace std::chrono_literals;
    auto server = host.find_server();
    if (!server) return fail("No AI server found", ErrorKind::NotFound);
    std::string model;
    LlmConfig config = given;
    if (sanitize_utf8(server->string()).find("python") != std::string::npos) {
        model = gguf_to_mlx_model_id(given.model_name).value_or("mlx-community/gemma-4-e4b-it-4bit");
        config.model_name = model;
    } else if (host.gpu_available(*server)) {
        auto models = host.models.list_available_models();
        auto it = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.name == given.model_name; });
        if (it == models.end()) return failf("Model not found: {}", given.model_name);
        model = it->path.string();
    } else {
        constexpr std::uint64_t memory_not_consulted = 0;   // without a GPU back end
        auto path = select_llama_model_for_backend(host.models, memory_not_consulted, false);
        if (!path) return fail("No AI model found", ErrorKind::NotFound);
        model = path->string();
        config = LlmConfig::cpu_fallback(model_name_from_path(*path), HardwareProfile::detect());
    }
    start_status(host, "loading", fmt::format("Loading {}...", config.model_name));
    if (host.engine.is_ready()) log("[llm] Unloading current model before reload...");
    host.engine.unload();

    const auto port = host.start_options.port;
    for (int i = 0; i < kPortWaits && llm_server_port_alive(port); ++i) std::this_thread::sleep_for(250ms);
    if (!llm_server_port_alive(port)) {
        std::this_thread::sleep_for(500ms);
    } else {
        log("[llm] Port {} still occupied after wait, force-killing...", port);
        // Only a server of ours is killed; a foreign listener makes the start below fail.
        (void)free_server_port(port);
        std::this_thread::sleep_for(1s);
    }

    Status loaded;
    try {
        loaded = SharedLlmEngine::load_static(host.engine.slot(), *server, model, config, host.start_options);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!loaded) {
        INIT_IN_PROGRESS = false;
        auto text = fmt::format("Failed to load AI: {}. Try Force Kill in Settings, then Reload.", loaded.error().message());
        start_status(host, "error", text);
        return fail(text);
    }
    SharedLlmEngine::set_model_name(config.model_name);
    start_status(host, "ready", "AI ready", config.model_name);
    return {};
}

}  // namespace qv::llm
