// Speculative-decoding arguments for one llama-server program, and the throughput canary that
// turns n-gram speculation off for a server build and model where it measured slower.
//
// Builds differ in which speculative modes they support and how the flags are spelled, so the
// arguments are derived from what the program itself prints for --help. A mode the program
// cannot honour is refused with a reason; the server then runs without speculation.
//
// The --help and --version texts are probed once per program path and kept for the life of
// the process (a program replaced in place keeps its old texts until restart). Thread rule:
// everything here is safe from any thread; the probe caches lock only to look up or insert,
// never while the program runs.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm_config.h"

namespace qv::llm::speculative {

struct ResolvedSpeculativeArgs {
    // "off", "ngram:<type>", "draft_model" or "gemma4_mtp_experiment".
    std::string label = "off";
    std::vector<std::string> args;
    // Why the configured mode is not running; absent when it runs or "off" was configured.
    std::optional<std::string> warning;

    static ResolvedSpeculativeArgs disabled(std::string reason);
    bool operator==(const ResolvedSpeculativeArgs&) const = default;
};

// One option of a --help text.
struct HelpEntry {
    std::vector<std::string> flags;   // "-md", "--model-draft"
    std::string text;                 // the option line and its continuation lines
    bool operator==(const HelpEntry&) const = default;
};

// Program path -> what that program printed for one argument.
struct ProbeCache {
    std::mutex mutex;
    std::map<std::string, std::string> texts;
};
inline ProbeCache HELP_CACHE;
inline ProbeCache VERSION_CACHE;

// The program's standard output followed by its standard error for `argument`, from the
// cache when present. Empty (and not cached) when the program cannot be run.
std::string cached_probe(ProbeCache& cache, const std::filesystem::path& server_path, std::string_view argument);

// The "version:" line of --version, else its first non-empty line, else "unknown".
std::string llama_server_build(const std::filesystem::path& server_path);
std::string build_from_version_text(std::string_view version_text);

namespace flags {
std::vector<HelpEntry> parse_entries(std::string_view help_text);
// Listed by an entry that does not say "has been removed".
bool flag_advertised(std::string_view help_text, std::string_view flag);
// Whether the --spec-type option's value list names `value`.
bool spec_type_advertised(std::string_view help_text, std::string_view value);
// The first of the three candidates that is advertised.
std::optional<std::string> advertised_draft_model_flag(std::string_view help_text, std::string_view first,
                                                       std::string_view second, std::string_view third);
}  // namespace flags

// The arguments for `server_path` under `config`. Never fails: every problem gives label
// "off" with a warning.
ResolvedSpeculativeArgs resolve_launch(const std::filesystem::path& server_path, const LlmConfig& config);
// The same over a given help text and build identity.
ResolvedSpeculativeArgs resolve_with_help(std::string_view help_text, std::string_view build, const LlmConfig& config);

// The record after one measured start: n-gram launches are judged against the baseline of
// the same build and model (below 95 % twice in a row: "fail"); other launches set the
// baseline. Pure.
SpeculativeCanaryRecord update_canary_after_measurement(const std::optional<SpeculativeCanaryRecord>& previous,
                                                        std::string_view server_build, std::string_view model_name,
                                                        std::string_view mode_label, double measured);

}  // namespace qv::llm::speculative
