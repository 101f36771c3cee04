/*
 * Sign-in and settings requests leave the program through callables held in small records,
 * OAuthApp and SettingsOpener, which the two functions at the end fill with the real shell,
 * database and runtime. The commands themselves touch only the record they are given, so other
 * callables can be put in their place.
 */
#include "commands/calendar_sign_in_commands.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/runtime.h"
#include "session/app_state.h"
#include "shell/desktop_settings.h"
#include "shell/shell.h"

namespace qv::commands {

Result<Json> start_oauth_flow(const integrations::oauth::OAuthApp& app, const Args& args) {
    auto text = integrations::oauth::start_oauth_flow(app, args.text("provider"));
    if (!text) return std::unexpected(text.error());
    return Json(*text);
}

Result<Json> open_macos_internet_accounts(const SettingsOpener& opener, const Args&) {
    if (auto opened = opener.open_online_accounts(); !opened) return std::unexpected(opened.error());
    return Json();
}

// Access to calendars and contacts is given per account in the same settings.
Result<Json> open_macos_privacy_settings(const SettingsOpener& opener, const Args& args) {
    return open_macos_internet_accounts(opener, args);
}

// The record keeps pointers to the state's database and runtime and a reference to the shell, so
// both arguments must outlive it and any browser task it has posted.
integrations::oauth::OAuthApp oauth_app(session::AppState& state, shell::Shell& shell) {
    Runtime* runtime = &state.runtime();
    return integrations::oauth::OAuthApp{
        .db = &state.db,
        .open_browser =
            [runtime, &shell](const std::string& url) {
                // The address is copied into the task, since the caller's string may be gone by
                // the time the task runs. A browser that fails to open is only logged; the flow is
                // not told.
                runtime->post_blocking([&shell, url] {
                    if (auto opened = shell.open_address(url); !opened)
                        qv::log("[oauth] Could not open the sign-in page: {}", opened.error().message());
                });
            },
        .options = {.settings = integrations::oauth::OAuthSettings::configured()},
    };
}

SettingsOpener settings_opener() { return SettingsOpener{.open_online_accounts = shell::open_online_accounts_settings}; }

}  // namespace qv::commands
