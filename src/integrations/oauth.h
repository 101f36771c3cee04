// Calendar-provider sign-in: the OAuth 2.0 authorization-code flow of a desktop application for
// the two direct calendar sources, with PKCE (S256) and a one-shot loopback listener.
//
//   bind 127.0.0.1:54321 -> provider known? -> open the sign-in page in the browser
//   -> wait for one connection (60 s) -> read its request line "GET /callback?code=..&state=.."
//   -> state matches? -> exchange the code at the token endpoint -> keep the tokens
//   -> enable the source -> answer the browser (success, or the failure with its message)
//
// The browser is answered only after the exchange, so its page never claims a connection that
// then failed. A request without a code, or with a state other than the one sent, gets no page
// and nothing is requested or stored. Tokens go to the account secret store under
// "<source id>-access-token" and "<source id>-refresh-token"; `expires_at` and `network` to the
// source metadata.
//
// Outside addresses are settings: every provider host, the scope bases and the built-in client
// are build settings, empty by default, each overridden by its QEL_ environment variable; the
// user's own client comes from GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET, MICROSOFT_CLIENT_ID and
// OUTLOOK_CLIENT_ID. Codes, secrets and tokens are sent only where bearer_address_allowed
// allows (https, or loopback) and are never logged.
//
// Thread rule: a flow blocks its thread (the command's pool thread) for up to the wait and one
// token request; the fixed port lets only one flow wait at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/http_client.h"

namespace qv {
class Clock;
}
namespace qv::db {
class Database;
}

namespace qv::integrations::oauth {

inline constexpr std::uint16_t kRedirectPort = 54321;
inline constexpr std::string_view kRedirectUri = "http://localhost:54321/callback";

// The providers' addresses and the built-in client. Each host is a base address (scheme, host
// and port, no trailing slash) to which the fixed path is appended.
struct OAuthSettings {
    std::string google_auth_host;           // "/o/oauth2/v2/auth"
    std::string google_token_host;          // "/token"
    std::string google_calendar_host;       // "/calendar/v3/calendars/primary/events"
    std::string google_scope_base;          // "/auth/calendar.readonly"
    std::string microsoft_login_host;       // "/common/oauth2/v2.0/authorize", "/common/oauth2/v2.0/token"
    std::string microsoft_graph_host;       // "/v1.0/me/calendarView"
    std::string microsoft_graph_resource;   // "/Calendars.Read"
    std::string google_client_id;
    std::string google_client_secret;
    std::string microsoft_client_id;

    // The build's settings, each replaced by the one the start-up read from the environment
    // (CalendarSwitches, installed by the program) when that was set.
    static OAuthSettings configured();
};

enum class ProviderKind { Google, Microsoft };

struct Provider {
    ProviderKind kind;
    std::string_view source_id;
    std::string_view name;   // "Google" or "Microsoft", as the messages name it
};

// Nullptr for anything but the two direct calendar source ids.
const Provider* find_provider(std::string_view source_id);

// Whether this build can sign in at the provider at all: its addresses and a client are set.
// The failure names the calendar, what is missing and the settings that supply it.
Status provider_configured(const Provider& provider, const OAuthSettings& settings);

// GOOGLE_CLIENT_ID when set and not empty, else the built-in id; for Microsoft the value of
// MICROSOFT_CLIENT_ID when set, else of OUTLOOK_CLIENT_ID when set, an empty value or neither
// meaning the built-in id, each as the start-up read it (CalendarSwitches).
std::string client_id(const Provider& provider, const OAuthSettings& settings);
// Google's: GOOGLE_CLIENT_SECRET when set and not empty, else the built-in secret. Microsoft's
// client is public: nullopt.
std::optional<std::string> client_secret(const Provider& provider, const OAuthSettings& settings);

// "<host><path>", checked: a host that is empty or does not make a URL fails with the URL
// parser's text.
Result<std::string> token_endpoint(const Provider& provider, const OAuthSettings& settings);
Result<std::string> authorization_endpoint(const Provider& provider, const OAuthSettings& settings);

// (name, value) pairs in order.
using FormFields = std::vector<std::pair<std::string, std::string>>;
// "a=1&b=x%20y": the names as given (ours, plain), in every value each byte outside
// A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string form_encode(const FormFields& fields);

// The one limit of every provider request: a provider that stops answering would otherwise
// hold a sign-in, or the single sync pass, for good.
inline constexpr HttpLimits kProviderLimits{.total = std::chrono::seconds(60), .connect = std::chrono::seconds(15)};

// A form POST to a token endpoint. The transport's failure as text; an address that may not
// receive credentials is refused before anything is sent.
std::expected<HttpReply, std::string> post_token_form(const std::string& endpoint, const FormFields& fields);

// What a token answer gives: a string `access_token` (else nullopt), `refresh_token` when it is
// a string, and `expires_at` = now + `expires_in` (a signed 64-bit integer, else 3600, also
// when the sum cannot be represented) as RFC 3339 UTC text.
struct TokenAnswer {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::string expires_at;
};
std::optional<TokenAnswer> read_token_answer(const nlohmann::json& body, std::chrono::system_clock::time_point now);

// A parse error's text without the bytes it quotes: what a provider sent may hold a token.
std::string parse_error_text(const Error& error);

// The secret store's names for a source's tokens.
std::string access_token_key(std::string_view source_id);
std::string refresh_token_key(std::string_view source_id);

struct FlowOptions {
    OAuthSettings settings;
    std::chrono::milliseconds wait{std::chrono::seconds(60)};   // for the browser's redirect
    std::uint16_t port = kRedirectPort;                           // what the listener binds
    const Clock* clock = nullptr;                                 // null: the system clock
};

// What a flow reaches. `open_browser` shows the sign-in page; it is called on the flow's
// thread before the wait and must not wait for the browser.
struct OAuthApp {
    db::Database* db = nullptr;
    std::function<void(const std::string& url)> open_browser;
    FlowOptions options;
};

// The whole flow for the source `provider`; "Connected successfully", or the failing step's
// message.
Result<std::string> start_oauth_flow(const OAuthApp& app, std::string_view provider);

}  // namespace qv::integrations::oauth
