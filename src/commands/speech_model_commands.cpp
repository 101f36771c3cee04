#include "commands/speech_model_commands.h"

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/records.h"
#include "db/state.h"
#include "session/app_state.h"
#include "transcription/model_manager.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;

// The installed file of an approved model name or file name; none otherwise.
std::optional<fs::path> speech_installed_file(const transcription::ModelManager& models, std::string_view name) {
    auto file = transcription::model_file_for_name(name);
    return file ? models.find_model_file(*file) : std::nullopt;
}

}  // namespace

Result<Json> list_models(const transcription::ModelManager& models, const Args&) {
    Json out = Json::array();
    for (const auto& m : models.list_models()) {
        out.push_back(db::ModelInfo{.name = m.name,
                                    .display_name = m.display_name,
                                    .size_mb = m.size_bytes / 1'000'000,
                                    .is_downloaded = m.is_downloaded});
    }
    return out;
}

Result<Json> download_model(session::AppState& state, const Args& args) {
    const std::string& requested = args.text("modelName");
    // Names are taken exactly as sent here: " large-v3-turbo" is no approved name.
    auto approved = transcription::approve_whisper_model(requested);
    if (!approved) return failf_as(approved.error(), "Download failed: {}", approved.error().message());
    if (!state.model_manager.find_model_file(approved->file_name))
        return fail(fmt::format("Download failed: Whisper model '{}' is not installed.", approved->name),
                    ErrorKind::NotFound);
    state.events().emit("model:download-progress", "1.0");
    return Json();
}

Result<Json> switch_model(session::AppState& state, const Args& args) {
    const std::string& requested = args.text("modelName");
    auto path = speech_installed_file(state.model_manager, trim_unicode(requested));
    if (!path) return fail(fmt::format("Model '{}' not found or not downloaded", requested), ErrorKind::NotFound);
    const std::string text = path->string();
    if (!is_valid_utf8(text)) return fail("Invalid model path");
    log("[model] Switching to model: {} ({})", requested, text);

    auto engine =
        state.hooks.load_engine ? state.hooks.load_engine(*path) : transcription::TranscriptionEngine::load(text);
    if (!engine) return failf("Failed to load model '{}': {}", requested, engine.error().message());
    state.transcription_engine.with([&](std::optional<transcription::TranscriptionEngine>& slot) {
        slot.emplace(std::move(*engine));
        // Under the engine's lock, so the stored choice always names the loaded engine. A
        // failed write only loses the choice for the next start.
        log_if_failed(db::set_setting(state.db, db::kActiveModelSetting, requested), "[model] Saving the model choice");
        log("[model] Switched to: {}", requested);
    });
    return Json(fmt::format("Switched to model: {}", requested));
}

Result<Json> get_active_model(session::AppState& state, const Args&) {
    const auto& models = state.model_manager;
    if (auto stored = db::get_setting(state.db, db::kActiveModelSetting);
        stored && speech_installed_file(models, trim_unicode(*stored)))
        return Json(*stored);
    return Json(std::string(models.get_best_model_name().value_or("large-v3-turbo")));
}

Result<Json> ensure_accuracy_model(const transcription::ModelManager& models, const Args&) {
    const bool available = models.has_accuracy_model();
    // Installs nothing: it only logs that the file is missing.
    if (!available) (void)models.ensure_accuracy_model();
    Json out;
    out["available"] = available;
    out["downloading"] = false;
    // Where the user places the file, so the page can say so: nothing downloads it.
    out["models_dir"] = sanitize_utf8(models.models_dir().string());
    return out;
}

}  // namespace qv::commands
