// The integrations panel's ways out of the program: signing in to a calendar provider in the
// browser, and the desktop's settings pages for accounts and privacy. The settings pages are
// addresses of another desktop, which the shell's opener refuses here, so on this system both
// tries fail and the page shows the command's message.
#pragma once

#include <functional>
#include <string>

#include "commands/command_body.h"
#include "integrations/oauth.h"

namespace qv::commands {

// How the settings commands open an address (the shell's open_address in the program).
struct SettingsOpener {
    std::function<Status(const std::string& address)> open;
};

// "Connected successfully", or the flow's message.
Result<Json> start_oauth_flow(const integrations::oauth::OAuthApp& app, const Args& args);
// Null once a page opened; "Could not open macOS Internet Accounts settings." when both fail.
Result<Json> open_macos_internet_accounts(const SettingsOpener& opener, const Args& args);
// `pane` "calendars" or "contacts" (exactly), else the general page, then the general page as
// the fallback; "Could not open macOS Privacy Settings." when both fail.
Result<Json> open_macos_privacy_settings(const SettingsOpener& opener, const Args& args);

// The program's records: the flow over the state's database with the build's settings, its
// browser page opened on the runtime's blocking pool so the flow's wait starts at once.
integrations::oauth::OAuthApp oauth_app(session::AppState& state, shell::Shell& shell);
SettingsOpener settings_opener(shell::Shell& shell);

}  // namespace qv::commands
