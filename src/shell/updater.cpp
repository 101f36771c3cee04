#include "shell/updater.h"

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/number.h"
#include "core/text.h"

namespace qv::shell {

namespace {

// A hung network mount must not hold the update command forever.
constexpr std::chrono::seconds kDfTimeout{10};

}  // namespace

Result<std::unique_ptr<Updater>> build_updater(const UpdaterSettings& settings) {
    if (settings.pubkey.empty()) return fail("no update-signing public key in this build");
    if (settings.endpoints.empty()) return fail("no update service in this build");
    return fail("self-update is not available on this system yet");
}

std::string update_status_json(const UpdateStatus& status) {
    nlohmann::ordered_json out;
    out["status"] = status.status;
    out["version"] = status.version ? nlohmann::ordered_json(*status.version) : nlohmann::ordered_json();
    out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json();
    return out.dump();
}

std::string updater_endpoint() {
    if (auto set = env_raw("QEL_UPDATE_ENDPOINT")) return *set;
    return fmt::format("{}/api/qel/releases/check?format={}&target={{{{target}}}}&arch={{{{arch}}}}"
                       "&current_version={{{{current_version}}}}",
                       app_config().updater.base_url, kUpdateManifestFormat);
}

std::optional<std::uint64_t> free_space_from_df(const ExitStatus& status, std::string_view out) {
    if (!status.success()) return std::nullopt;
    const std::string text = sanitize_utf8(out);
    auto lines = split(text, '\n');
    if (lines.size() < 2) return std::nullopt;
    auto line = lines[1];
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = split_whitespace(line);
    if (fields.size() < 4) return std::nullopt;
    return parse_unsigned<std::uint64_t>(fields[3]);
}

std::optional<std::uint64_t> get_free_space_mb(const std::filesystem::path& path) {
    SpawnOptions spawn;
    // "--": a path that begins with '-' is a path, not an option.
    spawn.argv = {"df", "-m", "--", path.string()};
    spawn.stderr_mode = Stdio::Null;
    auto run = run_process(spawn, {}, kDfTimeout);
    if (!run || run->timed_out) return std::nullopt;
    return free_space_from_df(run->status, run->out);
}

}  // namespace qv::shell
