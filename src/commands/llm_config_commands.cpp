#include "commands/llm_config_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json_null.h"
#include "core/json_parse.h"
#include "llm/context_budget.h"
#include "llm/draft_decoding.h"
#include "llm/engine_start.h"
#include "llm/gguf_info.h"
#include "llm/hardware.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// The catalogue recommends E4B only where it lists it as fitting ("16GB" below); the automatic
// choice at start takes it from 10 GB, where it still runs but with less room to spare.
constexpr std::uint64_t kE4bMemoryMb = 16000;

// The catalogue's reading of a model file name: the first family whose tag the name holds.
struct ModelFamily {
    std::string_view tag;
    std::string_view label;
    std::string_view min_ram;
    std::string_view quality;
};
constexpr ModelFamily kFamilies[] = {
    {"26B", "26B MoE", "32GB", "Frontier"},
    {"E4B", "E4B", "16GB", "Great"},
    {"E2B", "E2B", "8GB", "Good"},
};

std::vector<std::string> config_model_names(const llm::LlmHost& host) {
    std::vector<std::string> names;
    for (auto& m : host.models.list_available_models()) names.push_back(std::move(m.name));
    return names;
}

// An MLX server runs from a Python environment; speculation is llama-server's alone.
bool config_mlx_server(const std::filesystem::path& server) {
    const std::string text = server.string();
    return text.find("python") != std::string::npos || text.find("mlx-env") != std::string::npos;
}

// The model every start runs when the server has no GPU back end (load_llm_with_config then
// starts the CPU fallback whatever was asked), "" while no model file is installed; none when it
// has one or no server is found.
std::optional<std::string> config_cpu_model(const llm::LlmHost& host, const std::optional<std::filesystem::path>& server) {
    if (!server || config_mlx_server(*server) || host.gpu_available(*server)) return std::nullopt;
    auto chosen = llm::choose_named_model(host, *server, "");
    return chosen ? chosen->display_name : std::string();
}

// `config` as the server runs it: the CPU fallback's settings under the chosen preset's name and
// with its speculative sections where there is no GPU back end, so the file and the page say
// what runs. Before any model file is installed that is what the first one added will run.
llm::LlmConfig config_as_run(const llm::LlmConfig& config, const std::optional<std::string>& cpu_model,
                             const llm::HardwareProfile& profile) {
    if (!cpu_model) return config;
    auto runs = llm::LlmConfig::cpu_fallback(*cpu_model, profile);
    runs.preset = config.preset;
    runs.speculative = config.speculative;
    runs.speculative_canary = config.speculative_canary;
    return runs;
}

Result<Json> config_save_and_reload(const llm::LlmHost& host, llm::LlmConfig config) {
    config = config_as_run(config, config_cpu_model(host, host.find_server()), llm::HardwareProfile::detect());
    auto path = llm::default_llm_config_path();
    if (!path) return std::unexpected(path.error());
    if (auto saved = config.save(*path); !saved) return std::unexpected(saved.error());
    if (auto loaded = llm::load_llm_with_config(host, config); !loaded) return std::unexpected(loaded.error());
    return Json();
}

// A file size as people read it: a tenth of a gigabyte from 1 GB, whole megabytes below.
std::string catalogue_size(std::uint64_t bytes) {
    if (bytes >= 1'000'000'000) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
    return fmt::format("{} MB", bytes / 1'000'000);
}

json catalogue_entry(const llm::ModelListEntry& model, std::string_view recommended_tag) {
    const ModelFamily* family = nullptr;
    for (const auto& f : kFamilies) {
        if (model.name.find(f.tag) != std::string::npos) {
            family = &f;
            break;
        }
    }
    const bool recommended = model.name.find(recommended_tag) != std::string::npos;
    // The family's name only for a file of that family: any other file is named as it is.
    const std::string display =
        family ? fmt::format("Gemma 4 {} ({}) — {} quality{}", family->label, catalogue_size(model.size),
                             family->quality, recommended ? " ⭐ Recommended" : "")
               : fmt::format("{} ({})", model.name, catalogue_size(model.size));
    json entry = {{"name", model.name},
                  {"size_mb", model.size / 1'000'000},
                  {"display_name", display},
                  {"recommended", recommended},
                  {"min_ram", family ? family->min_ram : "8GB"}};
    auto info = llm::read_gguf_info(model.path);
    auto text_or_null = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
    entry["architecture"] = info ? text_or_null(info->architecture) : json(nullptr);
    entry["model_label"] = info ? text_or_null(info->name) : json(nullptr);
    entry["parameters"] = info ? text_or_null(info->size_label) : json(nullptr);
    entry["context_length"] = info ? json_or_null(info->context_length) : json(nullptr);
    entry["layers"] = info ? json_or_null(info->layers) : json(nullptr);
    return entry;
}

json preset_choices(const llm::LlmHost& host, bool server_found, const std::optional<std::string>& cpu_model,
                    const llm::HardwareProfile& profile) {
    const auto names = config_model_names(host);
    json presets = json::array();
    for (std::string_view key : {"battery", "balanced", "quality", "speed"}) {
        const auto config = config_as_run(llm::LlmConfig::for_preset(key, profile, names), cpu_model, profile);
        presets.push_back({{"preset", key},
                           {"model_name", config.model_name},
                           {"threads", config.threads},
                           {"context_size", config.context_size},
                           {"gpu_layers", config.gpu_layers}});
    }
    return json{{"gpu_backend", server_found ? json(!cpu_model) : json(nullptr)}, {"presets", std::move(presets)}};
}

}  // namespace

Result<Json> get_llm_config(const llm::LlmHost& host, const Args&) {
    const auto profile = llm::HardwareProfile::detect();
    const auto server = host.find_server();
    const auto cpu_model = config_cpu_model(host, server);
    const auto config = config_as_run(llm::stored_llm_config(host, profile), cpu_model, profile);
    json answer = config.to_json();
    json resolved = {{"mode", "off"}, {"warning", nullptr}};
    if (server && !config_mlx_server(*server)) {
        auto launch = llm::speculative::resolve_launch(*server, config);
        resolved = {{"mode", launch.label}, {"warning", launch.warning ? json(*launch.warning) : json(nullptr)}};
    }
    answer["speculative_resolved"] = std::move(resolved);
    answer["preset_choices"] = preset_choices(host, server.has_value(), cpu_model, profile);
    return answer;
}

Result<Json> set_llm_preset(const llm::LlmHost& host, const Args& args) {
    auto config =
        llm::LlmConfig::for_preset(args.text("preset"), llm::HardwareProfile::detect(), config_model_names(host));
    llm::preserve_speculative_sections(config);
    return config_save_and_reload(host, config);
}

Result<Json> set_llm_advanced_config(const llm::LlmHost& host, const Args& args) {
    const json& given = args.value("configJson");
    const bool sent_speculative = given.is_object() && given.contains("speculative");
    auto config = llm::LlmConfig::parse(dump_json(given));
    if (!config) return fail(fmt::format("Invalid config: {}", config.error().message()), ErrorKind::InvalidArgument);
    config->preset = "custom";
    // The stored throughput record always wins: it describes the server, not the form.
    const auto sent = config->speculative;
    llm::preserve_speculative_sections(*config);
    if (sent_speculative) config->speculative = sent;
    return config_save_and_reload(host, *config);
}

Result<Json> list_llm_models(const llm::LlmHost& host, const Args&) {
    const auto models = host.models.list_available_models();
    const std::string_view tag = llm::get_system_memory_mb_internal(host.meminfo) >= kE4bMemoryMb ? "E4B" : "E2B";
    json out = json::array();
    for (const auto& model : models) out.push_back(catalogue_entry(model, tag));
    return out;
}

Result<Json> get_hardware_profile(const Args&) { return json(llm::HardwareProfile::detect().to_json()); }

Result<Json> get_llm_context_window(const llm::LlmHost& host, const Args&) {
    auto path = llm::default_llm_config_path();
    auto info = llm::active_context_window(path ? std::optional(*path) : std::nullopt, host.engine.url().value_or(""));
    return info.to_json();
}

Result<Json> get_system_memory_mb(const llm::LlmHost& host, const Args&) {
    auto meminfo = read_file(host.meminfo);
    if (!meminfo) return fail(fmt::format("Failed to get memory: {}", meminfo.error().message()), ErrorKind::Io);
    auto bytes = llm::hardware::meminfo_total(*meminfo);
    if (!bytes) return fail(fmt::format("Failed to parse memory: {}", bytes.error().message()), ErrorKind::Io);
    return Json(*bytes / 1'000'000);
}

}  // namespace qv::commands
