// Self-update, the program's side: the updater facility that the background driver and the
// update commands talk to (build one from the settings, check, download and install), the
// progress record those commands report, the check address of the install-at-relaunch path and
// the free-space probe run before a download.
//
// An installed update takes effect when the program next starts. Nothing is ever installed
// without a signature check against the build's public key: without a key no updater can be
// built at all.
// Thread rule: the free functions are safe from any thread; an Updater is used by one caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/process.h"
#include "shell/app_config.h"

namespace qv::shell {

struct AvailableUpdate {
    std::string version;
};

class Updater {
public:
    virtual ~Updater() = default;
    // An update newer than the running version, or nullopt when there is none.
    virtual Result<std::optional<AvailableUpdate>> check() = 0;
    // Downloads the update, calls `on_downloaded` once the download is complete, verifies the
    // signature and installs the update for the next start. Fails on any of the three steps.
    virtual Status download_and_install(const AvailableUpdate& update, const std::function<void()>& on_downloaded) = 0;
};

// Fails when the settings carry no public key or no endpoint, and (until this system has its
// self-update layer) always.
Result<std::unique_ptr<Updater>> build_updater(const UpdaterSettings& settings);

// The payload of "update://status" and the answer of the manual update command; `status` is
// one of "Downloading", "UpToDate", "ReadyToRestart", "Failed".
struct UpdateStatus {
    std::string status;
    std::optional<std::string> version;
    std::optional<std::string> error;
};
// {"status":..,"version":..,"error":..} in this order, an absent value as null.
std::string update_status_json(const UpdateStatus& status);

// The manifest format the update service is asked for on the install-at-relaunch path.
inline constexpr std::string_view kUpdateManifestFormat = "json";

// $QEL_UPDATE_ENDPOINT when set (verbatim, even empty), else the update service's
// /api/qel/releases/check with format, target, arch and current_version; the last three are
// placeholders the updater fills in.
std::string updater_endpoint();

// Megabytes available on the file system holding `path`, from `df -m`; nullopt when df cannot
// run, fails or prints something else than expected.
std::optional<std::uint64_t> get_free_space_mb(const std::filesystem::path& path);
// The reading of df's answer: the fourth field of its second line.
std::optional<std::uint64_t> free_space_from_df(const ExitStatus& status, std::string_view out);

}  // namespace qv::shell
