// The page's two update requests over the updater (updater.h):
//
// run_manual_update, the settings' "Check Now": refused while a meeting records; clears the
// update archives earlier runs left in the cache folder; refuses below 150 MB free there, and
// when the program's folder is not an install folder of its own (the system manages it); then
// check, "update://status" {"Downloading", V, null}, download, verify, install,
// "update://pending-restart" {version}. Every outcome about the update is an UpdateStatus;
// only an unresolvable cache folder or an updater that cannot be built is an error.
//
// run_relaunch_install, at start-up with the signed-in device's token: against its own endpoint
// with "Authorization: Bearer <token>" on the check and the download; answers the installed
// version (nullopt when nothing was installed) and emits nothing. Without a signing key, or in
// a folder the system manages, it only logs: such a program never installs.
//
// Thread rule: each call is independent; installs serialise themselves (update_install.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "shell/updater.h"

namespace qv {
class EventSink;
}

namespace qv::shell {

// Below this many megabytes free in the cache folder the manual update refuses to start.
inline constexpr std::uint64_t kUpdateMinFreeMb = 150;

struct ManualUpdate {
    bool recording = false;        // a meeting records now
    UpdaterSettings settings;      // the app configuration's
    UpdaterOptions options;        // options.cache_dir empty: app_cache_dir()
};
Result<UpdateStatus> run_manual_update(const ManualUpdate& request, EventSink& events);

struct RelaunchUpdate {
    std::string token;
    std::optional<std::string> pubkey;   // updater_public_key()
    std::string endpoint;                // updater_endpoint()
    UpdaterSettings settings;            // the rest of the app configuration's
    UpdaterOptions options;
};
Result<std::optional<std::string>> run_relaunch_install(const RelaunchUpdate& request);

// Removes the regular files directly in `dir` whose names end in ".tar.gz"; errors are ignored.
void remove_update_archives(const std::filesystem::path& dir);

}  // namespace qv::shell
