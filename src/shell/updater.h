// Self-update, the program's side: the updater facility that the background driver and the
// update commands talk to (build one from the settings, check, download and install), the
// progress record those commands report, the check address of the install-at-relaunch path and
// the free-space probe run before a download.
//
// The update service is asked at each endpoint, its placeholders {{current_version}},
// {{target}} ("linux") and {{arch}} ("x86_64", "aarch64") filled in, with the extra headers.
// It answers 204 when nothing is newer, or a manifest, a JSON object:
//   {"version": "1.2.3", "url": "<package address>", "signature": "<minisign signature file text>"}
// A version that is not newer (semantic-version precedence) counts as nothing newer. The package
// (the same headers, 2xx only, at most 512 MB) is written, 0600, to
// <cache>/qel-update-<version>.tar.gz, verified against the key (minisign.h), and only then
// installed (update_install.h); it takes effect when the program next starts.
//
// The manifest is not signed, so its version proves nothing: the signature's trusted comment
// must name the package's version as a "version:<v>" field (minisign -t "version:1.2.3 ..."),
// and a package is installed only when that signed version is the one offered and is newer than
// the running one. An old, validly signed package offered under a new version number is refused.
//
// Nothing is ever installed without a signature check against the build's public key: without a
// key no updater can be built at all. Endpoints and package addresses must be https or loopback,
// since the install-at-relaunch path sends the user's token along.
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
#include "core/http_client.h"
#include "core/process.h"
#include "shell/app_config.h"

namespace qv::shell {

struct AvailableUpdate {
    std::string version;
    std::string package_url;   // from the manifest
    std::string signature;     // the minisign signature file's text
};

class Updater {
public:
    virtual ~Updater() = default;
    // Whether updates can be installed at all: the program must run from an install folder of
    // its own (update_install.h); the error says the system manages it otherwise.
    virtual Status installable() const = 0;
    // An update newer than the running version, or nullopt when there is none.
    virtual Result<std::optional<AvailableUpdate>> check() = 0;
    // Downloads the update, calls `on_downloaded` once the download is complete, verifies the
    // signature and installs the update for the next start. Fails on any of the three steps.
    virtual Status download_and_install(const AvailableUpdate& update, const std::function<void()>& on_downloaded) = 0;
};

// What the settings do not say; empty members take the running program's own.
struct UpdaterOptions {
    HttpHeaders headers;                 // sent with the check and the download
    std::string current_version;         // app_config().version
    std::filesystem::path program_dir;   // the folder of launch_executable()
    std::filesystem::path cache_dir;     // app_cache_dir()
};

// Fails when the settings carry no public key or no endpoint, when the key is not a minisign
// key, an endpoint not an https or loopback address, or a header value unfit to send.
Result<std::unique_ptr<Updater>> build_updater(const UpdaterSettings& settings, UpdaterOptions options = {});

inline constexpr std::uint64_t kUpdatePackageMaxBytes = 512ull * 1024 * 1024;

// The platform as the update service is told it.
std::string_view update_target();   // "linux"
std::string_view update_arch();     // "x86_64", "aarch64"

// Semantic-version precedence of `a` against `b` (<0, 0, >0; build metadata ignored); nullopt
// when either is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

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

// ShellSwitches' update_endpoint when set (verbatim, even empty), else the update service's
// /api/qel/releases/check with format, target, arch and current_version; the last three are
// placeholders the updater fills in.
std::string updater_endpoint();

// Megabytes available on the file system holding `path`, from `df -m`; nullopt when df cannot
// run, fails or prints something else than expected.
std::optional<std::uint64_t> get_free_space_mb(const std::filesystem::path& path);
// The reading of df's answer: the fourth field of its second line.
std::optional<std::uint64_t> free_space_from_df(const ExitStatus& status, std::string_view out);

}  // namespace qv::shell
