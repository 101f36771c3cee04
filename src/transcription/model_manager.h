// Which whisper model files the program accepts and where it finds them. Nothing is ever
// downloaded: files are installed with the program or placed in the models folder.
//
// Search order for a file name, first hit wins:
//   1. <app data>/models                                 (the user's own folder)
//   2. <folder of the executable>/resources/models      (an unpacked build)
//   3. each $XDG_DATA_DIRS entry + com.quorvane.listener/models (packaged installs;
//      default /usr/local/share and /usr/share)
//   4. the developer folder fixed at build time (QV_WHISPER_DEV_MODELS_DIR, by default
//      ~/.cache/quorvane-listener/models of the person who configured the build)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::transcription {

struct WhisperModelEntry {
    std::string_view name;
    std::string_view file_name;
    std::string_view display_name;   // empty for the unlisted fallback
    std::uint64_t size_bytes;        // nominal, for display only; 0 when unlisted
    bool listed;
};

// Best first: the primary (accuracy) model, then the fast fallback, then an unlisted fallback.
std::span<const WhisperModelEntry> whisper_model_table();
inline constexpr std::string_view kAccuracyModelFile = "ggml-large-v3-turbo.bin";

struct ModelInfo {
    std::string name;
    std::string display_name;
    std::filesystem::path path;
    std::uint64_t size_bytes = 0;
    bool is_downloaded = false;
};

// A model name or file name (exact, case-sensitive) to its file name.
std::optional<std::string_view> model_file_for_name(std::string_view name);

struct ApprovedModel {
    std::string_view name;
    std::string_view file_name;
};
// Fails with "Whisper model '<requested>' is not approved. Use large-v3-turbo or
// distil-large-v3.5." for anything model_file_for_name does not map.
Result<ApprovedModel> approve_whisper_model(std::string_view requested);

// Places 2 to 4 of the search order above, for this process.
std::vector<std::filesystem::path> default_model_search_dirs();

class ModelManager {
public:
    // Creates <app data>/models when missing; failure is ignored.
    explicit ModelManager(const std::filesystem::path& app_data_dir);
    // Searches `other_dirs` instead of the default places after the models folder.
    ModelManager(const std::filesystem::path& app_data_dir, std::vector<std::filesystem::path> other_dirs);

    const std::filesystem::path& models_dir() const { return models_dir_; }

    std::optional<std::filesystem::path> find_model_file(std::string_view file_name) const;
    std::optional<std::filesystem::path> get_best_model() const;
    std::optional<std::string_view> get_best_model_name() const;
    // The two listed models, with their path inside the models folder.
    std::vector<ModelInfo> list_models() const;
    // Only the models folder counts here: the final re-pass expects the file the user installed.
    bool has_accuracy_model() const;
    // has_accuracy_model(), logging a warning when it is missing.
    bool ensure_accuracy_model() const;

private:
    std::filesystem::path models_dir_;
    std::vector<std::filesystem::path> other_dirs_;
};

}  // namespace qv::transcription
