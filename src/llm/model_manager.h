// Finding and choosing the GGUF language-model file. Files are recognised by their names
// alone ("E4B" / "E2B" size tags, case-sensitive; extension "gguf", lower case); nothing here
// reads a model file.
//
// Directory entries are taken in listing order, unsorted; unreadable entries are skipped and
// an unlistable folder yields nothing. Every scan that falls back looks in `fallback_dir`
// second. Nothing here fails or locks; LlmModelManager is a plain value, safe to copy and to
// use from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::llm {

struct ModelListEntry {
    std::string name;   // file stem, invalid UTF-8 replaced
    std::filesystem::path path;
    std::uint64_t size = 0;   // 0 when unreadable
    bool operator==(const ModelListEntry&) const = default;
};

struct LlmModelManager {
    std::filesystem::path models_dir;
    // Development builds look in the source tree's resources/models after `models_dir`.
    std::optional<std::filesystem::path> fallback_dir = default_fallback_dir();

    static std::optional<std::filesystem::path> default_fallback_dir();

    // First entry whose name ends in ".gguf" and contains `tag`.
    static std::optional<std::filesystem::path> scan_for_gguf(const std::filesystem::path& dir, std::string_view tag);
    // First entry with extension "gguf".
    static std::optional<std::filesystem::path> scan_any_gguf(const std::filesystem::path& dir);

    std::optional<std::filesystem::path> find_model(std::string_view tag) const;
    std::optional<std::filesystem::path> find_any_model(const std::filesystem::path& dir) const;
    // E4B from 10000 MB up, else E2B, else any model file.
    std::optional<std::filesystem::path> best_model_for_system(std::uint64_t memory_mb) const;
    // Both folders, a name in `models_dir` hiding the same name in the fallback; smallest first.
    std::vector<ModelListEntry> list_available_models() const;
};

// The last resort: the first model file of `models_dir`, else of the fallback folder.
std::optional<std::filesystem::path> find_gguf_model(const LlmModelManager& manager);

// With a GPU back end the choice by memory; without, the E2B model (memory not consulted).
std::optional<std::filesystem::path> select_llama_model_for_backend(const LlmModelManager& manager,
                                                                    std::uint64_t memory_mb, bool metal_available);

// The file stem, or "unknown" when there is none or it is not UTF-8.
std::string model_name_from_path(const std::filesystem::path& path);

// Installed memory in decimal megabytes (MemTotal of `meminfo`); 8000 when unknown.
std::uint64_t get_system_memory_mb_internal(const std::filesystem::path& meminfo = "/proc/meminfo");
std::uint64_t system_memory_mb_from_meminfo(std::string_view meminfo);

}  // namespace qv::llm
