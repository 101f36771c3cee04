// The integrations panel's ways out of the program: signing in to a calendar provider in the
// browser, and the desktop's settings for the accounts whose calendars and contacts the desktop
// scans read. Here both settings commands open the desktop's Online Accounts settings (see
// shell/desktop_settings.h): they are where accounts are added and given access to calendars
// and contacts; the privacy page's pane has no page of its own.
#pragma once

#include <functional>
#include <string>

#include "commands/command_body.h"
#include "integrations/oauth.h"

namespace qv::commands {

// How the settings commands open the desktop's settings (shell::open_online_accounts_settings
// in the program).
struct SettingsOpener {
    std::function<Status()> open_online_accounts;
};

// "Connected successfully", or the flow's message.
Result<Json> start_oauth_flow(const integrations::oauth::OAuthApp& app, const Args& args);
// Null once the settings opened, else the opener's message.
Result<Json> open_macos_internet_accounts(const SettingsOpener& opener, const Args& args);
// The same settings, whatever the `pane`.
Result<Json> open_macos_privacy_settings(const SettingsOpener& opener, const Args& args);

// The program's records: the flow over the state's database with the build's settings, its
// browser page opened on the runtime's blocking pool so the flow's wait starts at once.
integrations::oauth::OAuthApp oauth_app(session::AppState& state, shell::Shell& shell);
SettingsOpener settings_opener();

}  // namespace qv::commands
