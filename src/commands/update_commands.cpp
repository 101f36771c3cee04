#include "commands/update_commands.h"

#include <nlohmann/json.hpp>

#include "session/app_state.h"
#include "shell/update_requests.h"

namespace qv::commands {

UpdateServices app_update_services(session::AppState& state) {
    return {.meeting = &state.meeting_active,
            .events = &state.events(),
            .settings = shell::app_config().updater,
            .relaunch_pubkey = shell::updater_public_key(),
            .relaunch_endpoint = shell::updater_endpoint};
}

Result<Json> manual_check_for_updates(const UpdateServices& services, const Args&) {
    const session::MeetingActiveFlag* flag = services.meeting ? services.meeting->load() : nullptr;
    auto status = shell::run_manual_update(
        {.recording = flag != nullptr && flag->is_active(), .settings = services.settings, .options = services.options},
        *services.events);
    if (!status) return std::unexpected(status.error());
    return Json::parse(shell::update_status_json(*status));
}

Result<Json> install_update_on_relaunch(const UpdateServices& services, const Args& args) {
    auto installed = shell::run_relaunch_install({.token = args.text("token"),
                                                  .pubkey = services.relaunch_pubkey,
                                                  .endpoint = services.relaunch_endpoint(),
                                                  .settings = services.settings,
                                                  .options = services.options});
    if (!installed) return std::unexpected(installed.error());
    return *installed ? Json(**installed) : Json();
}

}  // namespace qv::commands
