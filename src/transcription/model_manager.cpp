/*
 * Checks requested models against a fixed table and looks for their files on disk. Table order is
 * the order of preference, so both best-model lookups walk it from the top and stop at the first
 * file found. The folder list is fixed when a manager is built, but the disk is asked again at
 * each query, so a file added or removed later is noticed without a new manager.
 */
#include "transcription/model_manager.h"

#include <array>

#include "core/env.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"

#ifndef QV_WHISPER_DEV_MODELS_DIR
#define QV_WHISPER_DEV_MODELS_DIR ""
#endif

namespace qv::transcription {
namespace fs = std::filesystem;
namespace {

// The unlisted row is still accepted by name and can still be picked as best model; only
// list_models leaves it out. The views point at string literals, so results built from this table
// stay valid for the life of the program.
constexpr std::array<WhisperModelEntry, 3> kModelTable = {{
    {"large-v3-turbo", "ggml-large-v3-turbo.bin", "Large V3 Turbo \u2014 Primary transcription", 1500000000, true},
    {"distil-large-v3.5", "ggml-distil-large-v3.5.bin", "Distil Large V3.5 \u2014 Fast high-accuracy fallback",
     1400000000, true},
    {"distil-large-v3", "ggml-distil-large-v3.bin", "", 0, false},
}};

// The error_code form makes an unreadable folder count as "not there" instead of throwing out of a
// search.
bool model_path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);   // follows symbolic links
}

}  // namespace

std::span<const WhisperModelEntry> whisper_model_table() { return kModelTable; }

std::optional<std::string_view> model_file_for_name(std::string_view name) {
    // Whole strings are compared, so "distil-large-v3" cannot match the "distil-large-v3.5" row
    // above it.
    for (const auto& m : kModelTable)
        if (name == m.name || name == m.file_name) return m.file_name;
    return std::nullopt;
}

Result<ApprovedModel> approve_whisper_model(std::string_view requested) {
    auto file = model_file_for_name(requested);
    if (!file)
        return fail(fmt::format("Whisper model '{}' is not approved. Use large-v3-turbo or distil-large-v3.5.",
                                requested),
                    ErrorKind::InvalidArgument);
    // Turns the file back into its row, so a request by file name also comes back with the short
    // name. The result views the table, not `requested`, and may outlive it.
    for (const auto& m : kModelTable)
        if (m.file_name == *file) return ApprovedModel{m.name, m.file_name};
    return failf("Approved Whisper file '{}' has no model name", *file);
}

std::vector<fs::path> default_model_search_dirs() {
    std::vector<fs::path> dirs;
    // Without a known executable path this place is left out and the others are still searched.
    if (auto exe = current_executable(); exe && exe->has_parent_path())
        dirs.push_back(exe->parent_path() / "resources" / "models");

    for (const auto& d : xdg_data_dirs()) dirs.push_back(d / kAppIdentifier / "models");

    // An empty path joined with a file name would be looked up in the working directory, so it
    // must not enter the list.
    fs::path dev(QV_WHISPER_DEV_MODELS_DIR);
    if (!dev.empty()) dirs.push_back(dev);
    return dirs;
}

ModelManager::ModelManager(const fs::path& app_data_dir) : ModelManager(app_data_dir, default_model_search_dirs()) {}

ModelManager::ModelManager(const fs::path& app_data_dir, std::vector<fs::path> other_dirs)
    : models_dir_(app_data_dir / "models"), other_dirs_(std::move(other_dirs)) {
    // A missing folder shows again as a failed download into it.
    log_if_failed(create_private_dir(models_dir_), fmt::format("[models] Creating {}", models_dir_.string()));
}

std::optional<fs::path> ModelManager::find_model_file(std::string_view file_name) const {
    if (auto p = models_dir_ / file_name; model_path_exists(p)) return p;
    for (const auto& d : other_dirs_)
        if (auto p = d / file_name; model_path_exists(p)) return p;
    return std::nullopt;
}

std::optional<fs::path> ModelManager::get_best_model() const {
    // Model order outranks folder order: the first row's file in the last folder beats the second
    // row's file in the user's own folder.
    for (const auto& m : kModelTable)
        if (auto p = find_model_file(m.file_name)) return p;
    return std::nullopt;
}

std::optional<std::string_view> ModelManager::get_best_model_name() const {
    for (const auto& m : kModelTable)
        if (find_model_file(m.file_name)) return m.name;
    return std::nullopt;
}

std::vector<ModelInfo> ModelManager::list_models() const {
    std::vector<ModelInfo> out;
    for (const auto& m : kModelTable) {
        if (!m.listed) continue;
        // `is_downloaded` covers all search folders while `path` always names the models folder,
        // so a true flag does not prove a file at `path`; find_model_file gives the real place.
        out.push_back(ModelInfo{.name = std::string(m.name),
                                .display_name = std::string(m.display_name),
                                .path = models_dir_ / m.file_name,
                                .size_bytes = m.size_bytes,
                                .is_downloaded = find_model_file(m.file_name).has_value()});
    }
    return out;
}

bool ModelManager::has_accuracy_model() const { return model_path_exists(models_dir_ / kAccuracyModelFile); }

bool ModelManager::ensure_accuracy_model() const {
    if (has_accuracy_model()) return true;
    log("[models] Accuracy model {} is missing from {}", kAccuracyModelFile, models_dir_.string());
    return false;
}

}  // namespace qv::transcription
