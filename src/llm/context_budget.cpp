#include "llm/context_budget.h"

#include <numeric>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "llm/json_checked.h"
#include "llm/llm_priority.h"

namespace qv::llm {
namespace {

using Json = nlohmann::ordered_json;

// What the presets start the server with on most machines, so a guess without the server or a
// saved size is most often right.
constexpr std::uint64_t kFallbackContext = 32768;
// A small window leaves nothing once the reserves are taken; the documents still get a couple of
// pages, at the risk of a request larger than the window.
constexpr std::uint64_t kMinDocumentBudget = 2000;

std::optional<std::uint64_t> budget_window_value(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<ContextWindowInfo> budget_from_props(std::string_view server_url) {
    if (server_url.empty()) return std::nullopt;
    auto body = llm_priority::get(fmt::format("{}/props", server_url), 2);
    if (!body) return std::nullopt;
    auto parsed = parse_ordered_json(*body);
    if (!parsed) return std::nullopt;
    Json& j = *parsed;
    std::optional<std::uint64_t> n_ctx;
    if (j.is_object() && j.contains("n_ctx")) n_ctx = budget_window_value(j["n_ctx"]);
    if (!n_ctx) {
        auto p = Json::json_pointer("/default_generation_settings/n_ctx");
        if (j.contains(p)) n_ctx = budget_window_value(j[p]);
    }
    if (!n_ctx) return std::nullopt;
    ContextWindowInfo info{.n_ctx = *n_ctx, .source = "live-props"};
    const Json* model = nullptr;
    if (j.contains("model_path")) model = &j["model_path"];
    else if (j.contains("model")) model = &j["model"];
    if (model && model->is_string()) {
        auto path = model->get<std::string>();
        auto name = std::filesystem::path(path).filename().string();
        info.model_name = name.empty() || !is_valid_utf8(name) ? path : name;
    }
    return info;
}

std::optional<ContextWindowInfo> budget_from_config(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    Json j;
    auto duplicates = parse_json_checked(*text, j);
    if (!duplicates || !j.is_object()) return std::nullopt;
    for (const char* key : {"/context_size", "/model_name", "/preset"})
        if (std::find(duplicates->begin(), duplicates->end(), key) != duplicates->end()) return std::nullopt;
    ContextWindowInfo info{.n_ctx = kFallbackContext, .source = "saved-config"};
    if (j.contains("context_size")) {
        const auto& v = j["context_size"];
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFULL) return std::nullopt;
        info.n_ctx = v.get<std::uint64_t>();
    }
    for (auto [key, field] : {std::pair{"model_name", &info.model_name}, std::pair{"preset", &info.preset}}) {
        if (!j.contains(key) || j[key].is_null()) continue;
        if (!j[key].is_string()) return std::nullopt;
        *field = j[key].get<std::string>();
    }
    return info;
}

}  // namespace

Json ContextWindowInfo::to_json() const {
    auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    return Json{{"nCtx", n_ctx}, {"source", source}, {"modelName", opt(model_name)}, {"preset", opt(preset)}};
}

ContextWindowInfo active_context_window(const std::optional<std::filesystem::path>& config_path,
                                        std::string_view server_url) {
    if (auto live = budget_from_props(server_url)) return *live;
    if (config_path)
        if (auto saved = budget_from_config(*config_path)) return *saved;
    return ContextWindowInfo{.n_ctx = kFallbackContext, .source = "fallback"};
}

std::uint64_t estimate_tokens(std::string_view text) {
    if (trim(text).empty()) return 0;
    std::uint64_t chars = utf8_length(text);
    return (chars * 2 + 6) / 7;   // ceil(chars / 3.5)
}

ChatDocumentBudget chat_document_budget(const std::optional<std::filesystem::path>& config_path,
                                        std::string_view system_text, std::string_view user_text,
                                        std::string_view server_url) {
    auto window = active_context_window(config_path, server_url);
    ChatDocumentBudget b;
    b.source = window.source;
    b.n_ctx = window.n_ctx;
    b.prompt_tokens = estimate_tokens(system_text) + estimate_tokens(user_text);
    std::uint64_t held = std::accumulate(b.reserves.begin(), b.reserves.end(), b.prompt_tokens);
    b.document_budget = std::max(b.n_ctx > held ? b.n_ctx - held : 0, kMinDocumentBudget);
    return b;
}

}  // namespace qv::llm
