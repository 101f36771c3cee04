#include "shell/desktop_settings.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/env.h"
#include "core/fs.h"
#include "core/process.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOnlineAccountsPanel = "gnome-online-accounts-panel.desktop";
// `gio launch` returns once the program is started; a settings window that has not started by
// then is not coming.
constexpr std::chrono::seconds kLaunchTimeout{10};

std::vector<fs::path> desktop_settings_data_dirs() {
    std::vector<fs::path> dirs;
    if (auto home = env_raw("XDG_DATA_HOME"); home && fs::path(*home).is_absolute()) dirs.emplace_back(*home);
    else if (auto user = env_raw("HOME"); user && fs::path(*user).is_absolute())
        dirs.push_back(fs::path(*user) / ".local" / "share");
    for (auto& dir : xdg_data_dirs()) dirs.push_back(std::move(dir));
    return dirs;
}

std::unexpected<Error> desktop_settings_failed(std::string_view cause) {
    return failf("Could not open the desktop's online accounts settings: {}", cause);
}

}  // namespace

std::optional<fs::path> online_accounts_settings() {
    for (const auto& dir : desktop_settings_data_dirs()) {
        const fs::path entry = dir / "applications" / kOnlineAccountsPanel;
        std::error_code ec;
        if (fs::is_regular_file(entry, ec)) return entry;
    }
    return std::nullopt;
}

Status open_online_accounts_settings() {
    auto entry = online_accounts_settings();
    if (!entry) return desktop_settings_failed("this desktop has no Online Accounts settings");
    SpawnOptions spawn;
    spawn.argv = {"gio", "launch", entry->string()};
    // The settings window inherits gio's streams and outlives it: pipes would stay open until
    // the window closes.
    spawn.stdout_mode = Stdio::Null;
    spawn.stderr_mode = Stdio::Null;
    // A terminal's signals to the program are not the settings window's.
    spawn.new_process_group = true;
    auto out = run_process(spawn, {}, kLaunchTimeout);
    if (!out) return desktop_settings_failed(out.error().message());
    if (out->timed_out) return desktop_settings_failed("gio launch did not return");
    if (!out->status.success())
        return desktop_settings_failed(fmt::format("gio launch exited with status {}", out->status.code));
    return {};
}

}  // namespace qv::shell
