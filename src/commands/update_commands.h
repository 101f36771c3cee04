// The page's update commands: the settings' "Check Now" (manual_check_for_updates, answering an
// UpdateStatus and reporting progress as "update://status") and the silent install at start-up
// with the device token (install_update_on_relaunch, main window only, answering the installed
// version or null). The work is the shell's (update_requests.h); restarting into the update is
// relaunch_for_update (src/main).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "commands/command_body.h"
#include "shell/updater.h"

namespace qv {
class EventSink;
}
namespace qv::session {
class MeetingActiveFlag;
}

namespace qv::commands {

struct UpdateServices {
    // The recording flag, null until the start-up set it up (then nothing counts as recording).
    const std::atomic<session::MeetingActiveFlag*>* meeting = nullptr;
    EventSink* events = nullptr;
    shell::UpdaterSettings settings;                  // the app configuration's
    std::optional<std::string> relaunch_pubkey;       // updater_public_key()
    std::function<std::string()> relaunch_endpoint;   // updater_endpoint
    shell::UpdaterOptions options;                    // empty: the running program's own
};
// The program's: the state's recording flag and events, the app configuration's settings.
UpdateServices app_update_services(session::AppState& state);

Result<Json> manual_check_for_updates(const UpdateServices& services, const Args& args);
Result<Json> install_update_on_relaunch(const UpdateServices& services, const Args& args);

}  // namespace qv::commands
