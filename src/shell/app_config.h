// The application configuration: who the program is, the window it opens at start, the content
// security policy of the page and the updater settings. Fixed when the program is built; the
// outside addresses (account-service origins, update service) and the update-signing key are
// build settings (CMake cache variables QV_ACCOUNT_ORIGINS, QV_UPDATE_BASE_URL,
// QV_UPDATE_PUBKEY), never literals here.
// Thread rule: app_config() is built once on first use and read-only afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

struct WindowSpec {
    std::string label;
    std::string title;
    std::string path = "/";   // page address under the app's origin, "/?view=floating"
    int width = 800;
    int height = 600;
    int min_width = 0;        // 0: no minimum
    int min_height = 0;
    bool inspector = false;
    bool resizable = true;
    bool visible = true;
    bool decorations = true;     // false: no title bar or frame
    bool always_on_top = false;
    bool transparent = false;    // the window and its web view show what lies behind them
    // Top-left corner in logical pixels; none: where the window system puts it.
    std::optional<int> x;
    std::optional<int> y;
};

struct UpdaterSettings {
    // The update service, without a trailing '/'; empty when none is configured.
    std::string base_url;
    // URL templates with {{current_version}}, {{target}} and {{arch}}; empty when no update
    // service is configured.
    std::vector<std::string> endpoints;
    // The base64 text of the minisign public-key file; empty in a build without a key.
    std::string pubkey;
};

struct AppConfig {
    std::string product_name;
    std::string main_binary;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string description;
    std::string dev_url;
    WindowSpec main_window;
    std::vector<std::string> account_origins;
    UpdaterSettings updater;

    // The policy served with every HTML page: directives in order, joined by "; ". The account
    // service's https origin (account_service_base) joins connect-src.
    std::string content_security_policy() const;
};

const AppConfig& app_config();

// The update-signing key, trimmed; nullopt when the build carries none, so callers refuse to
// install anything (an unsigned package must never be accepted).
std::optional<std::string> updater_public_key();

// The account service's base address, one setting shared by the page's sign-in and the
// workspace push: ShellSwitches' account_service_base (VITE_QEL_API_BASE, else QEL_API_BASE),
// else the build's default (CMake QV_QEL_API_BASE, empty unless configured); used as it stands.
std::string account_service_base();

// The https origin of an address ("https://host[:port]"), nullopt for anything else or for an
// address a policy could not carry safely.
std::optional<std::string> https_origin(std::string_view address);

// The account-service origins from a build setting: whitespace or ';' separated; only https
// origins are kept.
std::vector<std::string> parse_origins(std::string_view text);

}  // namespace qv::shell
