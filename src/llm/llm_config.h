// The model server's launch settings (LlmConfig): from a named preset and the hardware, or
// from the per-user file ~/.quorvane-listener/llm-config.json, and written back to it.
//
// File layout: one JSON object, two-space indentation, no newline after the closing brace:
//   "model_name" string, "threads", "threads_batch", "context_size", "batch_size",
//   "gpu_layers" (unsigned 32-bit), "preset" string           -- required
//   "parallel_slots" (default 2), "speculative" object (default: mode off),
//   "speculative_canary" object (written only when a record exists)
// Unknown keys are ignored. The two speculative sections are read leniently: a damaged one
// alone falls back (with a "[config]" line) while the rest of the file is used. Anything else
// wrong (not JSON, a missing or mistyped required key, a duplicate key) makes the whole file
// unreadable; load_or_detect then keeps it as llm-config.json.bak and writes the balanced
// preset in its place.
//
// Values; copy freely. Nothing here locks: two writers at once are not excluded and the last
// complete write wins (every write is a temporary file renamed into place).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "llm/hardware.h"

namespace qv::llm {

enum class LlmSpeculativeMode { off, ngram, draft_model, mtp_experiment };

std::string_view speculative_mode_name(LlmSpeculativeMode mode);

struct LlmSpeculativeConfig {
    LlmSpeculativeMode mode = LlmSpeculativeMode::off;
    std::string ngram_type = "ngram-simple";
    std::uint32_t draft_max = 64;
    std::uint32_t ngram_size_n = 12;
    std::uint32_t ngram_size_m = 48;
    std::optional<std::string> draft_model_path;
    std::uint32_t draft_tokens = 16;
    std::optional<std::string> mtp_draft_model_path;
    std::uint32_t mtp_draft_n_max = 2;

    static LlmSpeculativeConfig default_() { return {}; }
    bool operator==(const LlmSpeculativeConfig&) const = default;
};

// Throughput of the last measured server start.
struct SpeculativeCanaryRecord {
    std::string server_build;
    std::string model_name;
    std::string mode;
    double tps = 0;
    std::string verdict = "unknown";   // "pass", "fail" or "unknown"; any text is kept
    std::optional<double> baseline_tps;
    std::uint32_t below_streak = 0;

    bool operator==(const SpeculativeCanaryRecord&) const = default;
};

struct LlmConfig {
    std::string model_name;
    std::uint32_t threads = 0;
    std::uint32_t threads_batch = 0;
    std::uint32_t context_size = 0;
    std::uint32_t batch_size = 0;
    std::uint32_t gpu_layers = 0;   // 99: all layers, 0: none
    std::string preset;             // "balanced", "speed", "quality", "battery", "cpu-fallback", "custom"
    std::uint32_t parallel_slots = 2;
    LlmSpeculativeConfig speculative;
    std::optional<SpeculativeCanaryRecord> speculative_canary;

    bool operator==(const LlmConfig&) const = default;

    // "speed", "battery" and "quality" (exact case) have their own settings; every other name
    // gives the balanced settings with preset "balanced". `models`: available model names,
    // smallest file first.
    static LlmConfig for_preset(std::string_view preset, const HardwareProfile& profile,
                                const std::vector<std::string>& models);
    // Settings for a server without GPU support.
    static LlmConfig cpu_fallback(std::string model_name, const HardwareProfile& profile);
    // The stored settings, or (file missing or unreadable) the balanced preset, saved. Never
    // fails.
    static LlmConfig load_or_detect(const std::filesystem::path& path, const HardwareProfile& profile,
                                    const std::vector<std::string>& models);
    // Parses the file text (the speculative sections leniently). Errors name the first fault:
    // "missing field `preset`", "duplicate field `threads`", "invalid type: string, expected
    // u32", "invalid type: null, expected struct LlmConfig".
    static Result<LlmConfig> parse(std::string_view text);

    // The file's object, keys in file order.
    nlohmann::ordered_json to_json() const;
    std::string to_file_text() const;
    // Creates the folder and writes the file atomically; returns the system error otherwise.
    Status save(const std::filesystem::path& path) const;
};

// $HOME/.quorvane-listener/llm-config.json. Without a usable HOME the file lives in the app
// data folder; without that either, an error (never a shared folder such as /tmp).
Result<std::filesystem::path> default_llm_config_path();

// The section readers: the section as read, or the default / no record (with a "[config]"
// line) when it cannot be read. `had_duplicate_key` marks a section object with a key given twice.
LlmSpeculativeConfig lenient_speculative(const nlohmann::ordered_json& section, bool had_duplicate_key = false);
std::optional<SpeculativeCanaryRecord> lenient_canary(const nlohmann::ordered_json& section,
                                                      bool had_duplicate_key = false);

// Puts the stored file's speculative section and throughput record into `config` (about to
// be saved), so a preset change never resets them. Without a readable stored file, nothing
// changes.
void preserve_speculative_sections(LlmConfig& config);

}  // namespace qv::llm
