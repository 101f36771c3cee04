#include "commands/calendar_sign_in_commands.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/runtime.h"
#include "session/app_state.h"
#include "shell/shell.h"

namespace qv::commands {

namespace {

// The first address, else the second; the first one's failure is not reported.
bool sign_in_open_either(const SettingsOpener& opener, const std::string& first, const std::string& fallback) {
    return opener.open(first) || opener.open(fallback);
}

constexpr std::string_view kPrivacyGeneral = "x-apple.systempreferences:com.apple.preference.security";

}  // namespace

Result<Json> start_oauth_flow(const integrations::oauth::OAuthApp& app, const Args& args) {
    auto text = integrations::oauth::start_oauth_flow(app, args.text("provider"));
    if (!text) return std::unexpected(text.error());
    return Json(*text);
}

Result<Json> open_macos_internet_accounts(const SettingsOpener& opener, const Args&) {
    if (sign_in_open_either(opener, "x-apple.systempreferences:com.apple.Internet-Accounts-Settings.extension",
                            "x-apple.systempreferences:com.apple.preferences.internetaccounts"))
        return Json();
    return fail("Could not open macOS Internet Accounts settings.");
}

Result<Json> open_macos_privacy_settings(const SettingsOpener& opener, const Args& args) {
    const std::string& pane = args.text("pane");
    std::string address(kPrivacyGeneral);
    if (pane == "contacts") address += "?Privacy_Contacts";
    else if (pane == "calendars") address += "?Privacy_Calendars";
    if (sign_in_open_either(opener, address, std::string(kPrivacyGeneral))) return Json();
    return fail("Could not open macOS Privacy Settings.");
}

integrations::oauth::OAuthApp oauth_app(session::AppState& state, shell::Shell& shell) {
    Runtime* runtime = &state.runtime();
    return integrations::oauth::OAuthApp{
        .db = &state.db,
        .open_browser =
            [runtime, &shell](const std::string& url) {
                runtime->post_blocking([&shell, url] {
                    if (auto opened = shell.open_address(url); !opened)
                        qv::log("[oauth] Could not open the sign-in page: {}", opened.error().message());
                });
            },
        .options = {.settings = integrations::oauth::OAuthSettings::configured()},
    };
}

SettingsOpener settings_opener(shell::Shell& shell) {
    return SettingsOpener{.open = [&shell](const std::string& address) { return shell.open_address(address); }};
}

}  // namespace qv::commands
