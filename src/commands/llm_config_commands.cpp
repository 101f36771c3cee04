#include "commands/llm_config_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json_parse.h"
#include "llm/context_budget.h"
#include "llm/draft_decoding.h"
#include "llm/engine_start.h"
#include "llm/hardware.h"

namespace qv::commands {
namespace {

using nlohmann::json;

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

Result<Json> config_save_and_reload(const llm::LlmHost& host, const llm::LlmConfig& config) {
    auto path = llm::default_llm_config_path();
    if (!path) return std::unexpected(path.error());
    if (auto saved = config.save(*path); !saved) return std::unexpected(saved.error());
    if (auto loaded = llm::load_llm_with_config(host, config); !loaded) return std::unexpected(loaded.error());
    return Json();
}

json catalogue_entry(const llm::ModelListEntry& model, std::string_view recommended_tag) {
    const ModelFamily* family = nullptr;
    for (const auto& f : kFamilies) {
        if (model.name.find(f.tag) != std::string::npos) {
            family = &f;
            break;
        }
    }
    const std::string label = family ? std::string(family->label) : model.name;
    const std::string_view quality = family ? family->quality : "Good";
    const bool recommended = model.name.find(recommended_tag) != std::string::npos;
    return {{"name", model.name},
            {"size_mb", model.size / 1'000'000},
            {"display_name", fmt::format("Gemma 4 {} ({:.1f} GB) — {} quality{}", label,
                                         static_cast<double>(model.size) / 1e9, quality,
                                         recommended ? " ⭐ Recommended" : "")},
            {"recommended", recommended},
            {"min_ram", family ? family->min_ram : "8GB"}};
}

}  // namespace

Result<Json> get_llm_config(const llm::LlmHost& host, const Args&) {
    const auto config = llm::stored_llm_config(host, llm::HardwareProfile::detect());
    json answer = config.to_json();
    json resolved = {{"mode", "off"}, {"warning", nullptr}};
    if (auto server = host.find_server(); server && !config_mlx_server(*server)) {
        auto launch = llm::speculative::resolve_launch(*server, config);
        resolved = {{"mode", launch.label}, {"warning", launch.warning ? json(*launch.warning) : json(nullptr)}};
    }
    answer["speculative_resolved"] = std::move(resolved);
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
