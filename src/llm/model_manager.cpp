#include "llm/model_manager.h"

#include <algorithm>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "llm/hardware.h"

namespace qv::llm {
namespace {

namespace fs = std::filesystem;

// A failed memory probe counts as a small machine: under the E4B line, so the smaller model is
// tried first.
constexpr std::uint64_t kUnknownMemoryMb = 8000;
// Below about 10 GB the larger model and its context crowd out whisper and the rest of the
// machine; the balanced preset draws its E4B line near the same place (10 GiB).
constexpr std::uint64_t kE4bMemoryMb = 10000;

// Visits the entries of `dir` in listing order until `visit` returns true.
template <class Visit>
void models_each_entry(const fs::path& dir, Visit visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        if (visit(*it)) return;
    }
}

bool models_is_gguf(const fs::path& p) { return p.extension() == ".gguf"; }

}  // namespace

std::optional<fs::path> LlmModelManager::default_fallback_dir() {
#ifdef QV_DEV_SOURCE_DIR
    return fs::path(QV_DEV_SOURCE_DIR) / "resources" / "models";
#else
    return std::nullopt;
#endif
}

std::optional<fs::path> LlmModelManager::scan_for_gguf(const fs::path& dir, std::string_view tag) {
    std::optional<fs::path> found;
    models_each_entry(dir, [&](const fs::directory_entry& e) {
        std::string name = sanitize_utf8(e.path().filename().string());
        if (name.size() >= 5 && name.ends_with(".gguf") && name.find(tag) != std::string::npos) found = e.path();
        return found.has_value();
    });
    return found;
}

std::optional<fs::path> LlmModelManager::scan_any_gguf(const fs::path& dir) {
    std::optional<fs::path> found;
    models_each_entry(dir, [&](const fs::directory_entry& e) {
        if (models_is_gguf(e.path())) found = e.path();
        return found.has_value();
    });
    return found;
}

std::optional<fs::path> LlmModelManager::find_model(std::string_view tag) const {
    if (auto p = scan_for_gguf(models_dir, tag)) return p;
    return fallback_dir ? scan_for_gguf(*fallback_dir, tag) : std::nullopt;
}

std::optional<fs::path> LlmModelManager::find_any_model(const fs::path& dir) const {
    if (auto p = scan_any_gguf(dir)) return p;
    return fallback_dir ? scan_any_gguf(*fallback_dir) : std::nullopt;
}

std::optional<fs::path> LlmModelManager::best_model_for_system(std::uint64_t memory_mb) const {
    if (memory_mb >= kE4bMemoryMb) {
        if (auto p = find_model("E4B")) {
            log("[model] Selected Gemma 4 E4B ({}GB RAM available)", memory_mb / 1000);
            return p;
        }
    }
    if (auto p = find_model("E2B")) {
        log("[model] Selected Gemma 4 E2B ({}GB RAM available)", memory_mb / 1000);
        return p;
    }
    return find_any_model(models_dir);
}

std::vector<ModelListEntry> LlmModelManager::list_available_models() const {
    std::vector<ModelListEntry> list;
    std::vector<fs::path> dirs{models_dir};
    if (fallback_dir) dirs.push_back(*fallback_dir);
    for (const auto& dir : dirs) {
        models_each_entry(dir, [&](const fs::directory_entry& e) {
            if (!models_is_gguf(e.path())) return false;
            std::string name = sanitize_utf8(e.path().stem().string());
            if (std::any_of(list.begin(), list.end(), [&](const auto& m) { return m.name == name; })) return false;
            std::error_code ec;
            auto size = fs::file_size(e.path(), ec);
            list.push_back({std::move(name), e.path(), ec ? 0 : static_cast<std::uint64_t>(size)});
            return false;
        });
    }
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.size < b.size; });
    return list;
}

std::optional<fs::path> find_gguf_model(const LlmModelManager& manager) {
    return manager.find_any_model(manager.models_dir);
}

std::optional<fs::path> select_llama_model_for_backend(const LlmModelManager& manager, std::uint64_t memory_mb,
                                                       bool metal_available) {
    // best_model_for_system already ends with any model file.
    if (metal_available) return manager.best_model_for_system(memory_mb);
    log("[llm] llama.cpp runs on the ggml CPU backend; using CPU-safe model/config fallback");
    if (auto found = manager.find_model("E2B")) return found;
    return find_gguf_model(manager);
}

std::string model_name_from_path(const fs::path& path) {
    std::string stem = path.stem().string();
    if (stem.empty() || !is_valid_utf8(stem)) return "unknown";
    return stem;
}

std::uint64_t system_memory_mb_from_meminfo(std::string_view meminfo) {
    auto bytes = hardware::meminfo_total_bytes(meminfo);
    return bytes ? *bytes / 1'000'000 : kUnknownMemoryMb;
}

std::uint64_t get_system_memory_mb_internal(const fs::path& meminfo_path) {
    auto meminfo = read_file(meminfo_path);
    return system_memory_mb_from_meminfo(meminfo ? *meminfo : std::string());
}

}  // namespace qv::llm
