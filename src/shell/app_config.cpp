/*
 * Assembles the program's fixed settings once and derives from them the security policy and update
 * key that callers ask for. Text from build macros is trimmed or filtered on its way into the
 * configuration, so readers can use the stored fields without cleaning them again. The account
 * service's base address stays outside that cached object: it is looked up on each call, and the
 * policy is put together anew each time from both sources.
 */
#include "shell/app_config.h"

#include <algorithm>

#include "core/fs.h"
#include "core/switches.h"
#include "core/text.h"
#include "shell/shell_switches.h"

#ifndef QV_ACCOUNT_ORIGINS
// These guards let a definition given on the compiler's command line win over the fallback.
#define QV_ACCOUNT_ORIGINS ""
#endif
#ifndef QV_QEL_API_BASE
#define QV_QEL_API_BASE ""
#endif
#ifndef QV_UPDATE_BASE_URL
#define QV_UPDATE_BASE_URL ""
#endif
#ifndef QV_UPDATE_PUBKEY
#define QV_UPDATE_PUBKEY ""
#endif

namespace qv::shell {

std::vector<std::string> parse_origins(std::string_view text) {
    std::vector<std::string> out;
    const std::string spaced = replace_all(text, ";", " ");
    for (auto piece : split_whitespace(spaced)) {
        std::string origin(piece);
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        if (origin.starts_with("https://") && origin.size() > 8) out.push_back(std::move(origin));
    }
    return out;
}

std::string account_service_base() {
    // The test is for presence, so an override that is set but blank still replaces the build's
    // default.
    if (const auto& base = switches<ShellSwitches>().account_service_base) return *base;
    return QV_QEL_API_BASE;
}

std::optional<std::string> https_origin(std::string_view address) {
    address = trim(address);
    constexpr std::string_view kScheme = "https://";
    if (!address.starts_with(kScheme)) return std::nullopt;
    // Host and port end at the first path, query or fragment mark. With "api:8443" and then "/v1"
    // after the scheme, the slash sits at 16, so 16 - 8 = 8 characters are kept.
    const auto end = address.find_first_of("/?#", kScheme.size());
    const auto authority = address.substr(kScheme.size(), end == std::string_view::npos ? std::string_view::npos
                                                                                         : end - kScheme.size());
    // Host and port characters only: the origin goes into a policy header, where a blank or a
    // ';' would start a directive of its own.
    const bool plain = !authority.empty() && std::all_of(authority.begin(), authority.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
    });
    if (!plain) return std::nullopt;
    return std::string(kScheme) + std::string(authority);
}

std::string AppConfig::content_security_policy() const {
    std::string connect = "connect-src 'self'";
    for (const auto& origin : account_origins) connect += " " + origin;
    // The service may already be among the configured origins; the lookup keeps it from being
    // listed twice.
    if (auto service = https_origin(account_service_base());
        service && std::find(account_origins.begin(), account_origins.end(), *service) == account_origins.end()) {
        connect += " " + *service;
    }
    // 'self' matches only the page's own host and port, so loopback services on other ports, and
    // WebSockets to them, need entries of their own.
    connect += " http://localhost:* http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:*";
    // Scripts have no directive and fall back to default-src, which blocks inline ones; only
    // styles may be inline.
    return "default-src 'self'; " + connect + "; style-src 'self' 'unsafe-inline'";
}

namespace {

AppConfig app_config_build() {
    AppConfig c;
    c.product_name = "Qel";
    c.main_binary = "quorvane-listener";
    c.version = QV_VERSION;
    c.identifier = std::string(kAppIdentifier);
    c.package_name = "quorvane-listener";
    c.description =
        "Quorvane local listener \xE2\x80\x94 captures microphone audio, transcribes with whisper.cpp, "
        "streams to server";
    c.dev_url = "http://localhost:1420/";
    c.main_window = WindowSpec{.label = "main",
                               .title = "Qel",
                               .path = "/",
                               .width = 900,
                               .height = 700,
                               .min_width = 600,
                               .min_height = 500,
                               .inspector = false};
    c.account_origins = parse_origins(QV_ACCOUNT_ORIGINS);
    std::string base(trim(QV_UPDATE_BASE_URL));
    while (!base.empty() && base.back() == '/') base.pop_back();
    c.updater.base_url = base;
    if (!base.empty()) {
        // The double-brace names stay in the text as placeholders; nothing here fills them in. The
        // base has lost its trailing slashes, so the join yields a single one.
        c.updater.endpoints.push_back(
            base +
            "/api/qel/releases/manifest?current_version={{current_version}}&target={{target}}&arch={{arch}}");
    }
    c.updater.pubkey = std::string(trim(QV_UPDATE_PUBKEY));
    return c;
}

}  // namespace

const AppConfig& app_config() {
    // The language runs this initialiser once even when several threads arrive together, and the
    // reference stays valid until the program exits.
    static const AppConfig config = app_config_build();
    return config;
}

std::optional<std::string> updater_public_key() {
    const auto& key = app_config().updater.pubkey;
    if (key.empty()) return std::nullopt;
    return key;
}

}  // namespace qv::shell
