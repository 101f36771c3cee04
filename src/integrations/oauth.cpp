/*
 * Signs the user in to a calendar provider with the OAuth authorization code grant and PKCE,
 * taking the redirect on a one-shot HTTP listener on loopback. start_oauth_flow drives it: it
 * binds the port, builds the authorization URL, hands that to the browser callback, waits for one
 * connection and checks the returned state; oauth_complete then trades the code for tokens, stores
 * them and enables the source. The state and the PKCE verifier live only in that one call, so a
 * callback can finish only the flow still waiting for it. The caller is blocked throughout, and
 * one deadline covers both the wait for the connection and the reading of the request.
 */
#include "integrations/oauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/hash.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/switches.h"
#include "db/database.h"
#include "integrations/store.h"
#include "integrations/time_text.h"
#include "memory/account_secrets.h"
#include "integrations/calendar_switches.h"

namespace qv::integrations::oauth {

namespace {

using OAuthSteady = std::chrono::steady_clock;

// find_provider hands out pointers into this table, so it needs static storage. The source id is
// the lookup key and also the prefix of the secret store keys, so tokens kept under an id are no
// longer found once that id changes.
constexpr std::array<Provider, 2> kOAuthProviders{{
    {ProviderKind::Google, kGoogleCalendarDirect, "Google"},
    {ProviderKind::Microsoft, kOutlookCalendarDirect, "Microsoft"},
}};

// What a browser's redirect fits in; the rest of a longer request is not read.
constexpr std::size_t kOAuthMaxRequestBytes = 2048;

// A switch that is set wins even when it is empty: it then blanks the built-in value, and
// provider_configured reports a blanked sign-in address as not configured. oauth_user_value treats
// empty as unset instead.
std::string oauth_setting(const std::optional<std::string>& value, const char* built_in) {
    return value ? *value : std::string(built_in);
}

// Set and not empty.
std::optional<std::string> oauth_user_value(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// The parts are joined as they stand, so the host setting must bring its scheme and the path its
// leading slash. The joined text is what gets checked, so a bad authorization address ends the
// flow before a browser is opened.
Result<std::string> oauth_endpoint(const std::string& host, std::string_view path) {
    std::string url = host + std::string(path);
    if (auto ok = check_url(url); !ok) return std::unexpected(ok.error());
    return url;
}

std::string oauth_base64url(const unsigned char* bytes, std::size_t n) {
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_encoded_len(n, kVariant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, kVariant);
    // The encoded length counts the terminating NUL, which must not end up in a URL: 32 bytes
    // reserve 44 characters and keep 43.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A PKCE pair: a verifier of 256 random bits and its S256 challenge.
struct OAuthPkce {
    // Stays in this process until the token request; the authorization URL carries only the
    // challenge.
    std::string verifier;
    std::string challenge;
};

Result<OAuthPkce> oauth_pkce() {
    // Safe to call again and from any thread; fails only without a source of randomness.
    if (sodium_init() < 0) return fail("No source of randomness for the sign-in");
    std::array<unsigned char, 32> random{};
    randombytes_buf(random.data(), random.size());
    OAuthPkce pkce;
    pkce.verifier = oauth_base64url(random.data(), random.size());
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    // The digest covers the 43 characters of the encoded verifier, not the 32 random bytes,
    // because the provider hashes the text it receives as code_verifier and compares that with the
    // challenge.
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(pkce.verifier.data()),
                       pkce.verifier.size());
    pkce.challenge = oauth_base64url(digest.data(), digest.size());
    return pkce;
}

Result<std::string> oauth_authorization_url(const Provider& provider, const OAuthSettings& settings,
                                            std::string_view state, const OAuthPkce& pkce) {
    auto endpoint = authorization_endpoint(provider, settings);
    if (!endpoint) return endpoint;
    FormFields query{{"client_id", client_id(provider, settings)},
                     {"redirect_uri", std::string(kRedirectUri)},
                     {"response_type", "code"}};
    // Both branches ask for read access plus a refresh token, each in the provider's own way:
    // Google through access_type=offline, with prompt=consent so that a repeated sign-in yields
    // one again, Microsoft through the offline_access scope.
    if (provider.kind == ProviderKind::Google) {
        query.emplace_back("scope", settings.google_scope_base + "/auth/calendar.readonly");
        query.emplace_back("access_type", "offline");
        query.emplace_back("prompt", "consent");
    } else {
        query.emplace_back("scope", settings.microsoft_graph_resource + "/Calendars.Read offline_access");
        // The code has to come back in the query string, the only place oauth_callback looks; a
        // URL fragment would never be sent to the listener.
        query.emplace_back("response_mode", "query");
    }
    query.emplace_back("state", std::string(state));
    query.emplace_back("code_challenge", pkce.challenge);
    query.emplace_back("code_challenge_method", "S256");
    return *endpoint + "?" + form_encode(query);
}

// Callers pass errno straight from the failed call, before a local UniqueFd closes its socket and
// can change it.
std::string oauth_errno_text(int error) { return std::strerror(error); }

Result<UniqueFd> oauth_listen(std::uint16_t port) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return fail(oauth_errno_text(errno));
    // Connections of an earlier flow left in TIME_WAIT must not keep the next sign-in out; a
    // listener that is still open does (bind then fails with "Address already in use").
    const int on = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Loopback only: the redirect comes from a browser on this machine, and other hosts cannot
    // connect to the port.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The short circuit keeps the errno of a failed bind from being overwritten by listen.
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(s.get(), 4) != 0)
        return fail(oauth_errno_text(errno));
    return s;
}

// Waits until `fd` is readable or the deadline passes (false).
Result<bool> oauth_wait_readable(int fd, OAuthSteady::time_point deadline) {
    for (;;) {
        // Rounded up, so that a rest of 0.4 ms polls for 1 ms; rounded down it would be 0 and
        // count as timed out too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - OAuthSteady::now());
        if (left.count() <= 0) return false;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        // poll takes its timeout as an int of milliseconds. The cap of 1,000,000 (under 17
        // minutes) keeps the cast in range; a longer wait, like an interrupted one, goes round the
        // loop and computes the rest anew.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
        // A hangup or socket error also counts as readable; the accept or recv that follows then
        // reports it.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return fail(oauth_errno_text(errno));
    }
}

// The request as far as its first line (or 2048 bytes, or what came before the peer closed).
Result<std::string> oauth_read_request(int fd, OAuthSteady::time_point deadline, bool& timed_out) {
    std::string request;
    // The parameters stand in the request line, so reading stops at the first newline and the
    // headers may remain partly unread.
    while (request.size() < kOAuthMaxRequestBytes && request.find('\n') == std::string::npos) {
        auto ready = oauth_wait_readable(fd, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) {
            // A timeout is reported through the flag and not as an error, so that the caller can
            // give it the Timeout kind and its own message.
            timed_out = true;
            return request;
        }
        char buffer[kOAuthMaxRequestBytes];
        // The size shrinks by what is already held, so the request never grows past the limit:
        // with 1500 bytes read, at most 548 more are taken.
        const ssize_t n = ::recv(fd, buffer, kOAuthMaxRequestBytes - request.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(oauth_errno_text(errno));
        // The peer closed its side. What arrived is still returned and parsed, even without a line
        // end.
        if (n == 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
}

void oauth_send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE would by
        // default end the whole process. A short send is continued by the loop.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;   // the browser went away: nothing more to tell it
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Gives 0 to 15, or -1 for anything that is not a hex digit; the decoder tests for -1 before it
// combines two digits.
int oauth_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query component decoded: "+" is a blank, "%XY" its byte; a broken escape stays as written.
std::string oauth_query_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            // Both digits must lie inside the text, so "a%4" stays as it is. "%2F" gives 2 * 16 +
            // 15 = 47, a slash. The index then skips the digits and decoded bytes are not looked
            // at again: "%2541" becomes "%41", not "A".
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && oauth_hex_value(s[i + 1]) >= 0 &&
                   oauth_hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(oauth_hex_value(s[i + 1]) * 16 + oauth_hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// An empty optional means the parameter did not occur. "state=" is different: it gives an empty
// string that counts as present.
struct OAuthCallback {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
};

// The parameters of the request line "GET /callback?<query> HTTP/1.1"; none from anywhere else
// (headers may hold anything). The first of a repeated name counts.
OAuthCallback oauth_callback(std::string_view request) {
    OAuthCallback out;
    std::string_view line = request.substr(0, request.find_first_of("\r\n"));
    constexpr std::string_view kPrefix = "GET /callback?";
    if (!line.starts_with(kPrefix)) return out;
    line.remove_prefix(kPrefix.size());
    std::string_view query = line.substr(0, line.find(' '));
    query = query.substr(0, query.find('#'));
    // The query is split first and each part decoded afterwards, so an encoded "&" or "=" inside a
    // value cannot start a new parameter. "code=a%26b&state=x" gives the code "a&b" and the state
    // "x". A part without "=" is skipped.
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string name = oauth_query_decode(part.substr(0, eq));
        // Points at the field to fill, or is null for a name the flow does not use; the test below
        // leaves a field alone once it has a value.
        std::optional<std::string>* slot = name == "code"    ? &out.code
                                           : name == "state" ? &out.state
                                           : name == "error" ? &out.error
                                                             : nullptr;
        if (slot && !*slot) *slot = oauth_query_decode(part.substr(eq + 1));
    }
    return out;
}

// Needed for error messages, which may quote text from outside the program. Each character is
// replaced in a single pass, so the "&" of an entity just written is not escaped again.
std::string oauth_html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The card the browser shows; `text` is HTML already.
std::string oauth_page(std::string_view title, std::string_view heading, std::string_view mark,
                       std::string_view text) {
    // This is a format string, so the braces of the style sheet are doubled. The mark is placed
    // before the heading, which is why the arguments below are in another order than the
    // parameters. Nothing is escaped here, and the success mark relies on that, being an entity
    // itself.
    return fmt::format(
        R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{}</title>
<style>
  body {{
    margin: 0;
    min-height: 100vh;
    display: flex;
    align-items: center;
    justify-content: center;
    background: #f4f1ea;
    color: #2b2a27;
    font-family: -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
    -webkit-font-smoothing: antialiased;
  }}
  .card {{
    max-width: 420px;
    margin: 16px;
    padding: 40px 36px;
    text-align: center;
    background: #fffdf8;
    border: 1px solid #e2dccf;
    border-radius: 14px;
    box-shadow: 0 10px 30px rgba(43,42,39,.08);
  }}
  .mark {{
    width: 52px;
    height: 52px;
    margin: 0 auto 8px;
    border-radius: 50%;
    display: flex;
    align-items: center;
    justify-content: center;
    font-size: 26px;
    color: #fffdf8;
    background: #4d7c5b;
  }}
  h1 {{
    margin: 0 0 8px;
    font-size: 22px;
    font-weight: 600;
  }}
  p {{
    margin: 0;
    font-size: 15px;
    line-height: 1.5;
    color: #5c5850;
    overflow-wrap: anywhere;
  }}
</style>
</head>
<body>
<div class="card">
<div class="mark">{}</div>
<h1>{}</h1>
<p>{}</p>
</div>
</body>
</html>
)",
        title, mark, heading, text);
}

// A failure is also sent with status 200; the card itself tells the outcome. Content-Length is the
// page's size in bytes, and the charset comes from the page's meta tag.
void oauth_answer_browser(int fd, const Status& outcome) {
    const std::string page =
        outcome ? oauth_page("Quorvane Authorized", "Authorization Successful", "&#10003;",
                             "Quorvane has been successfully connected. You can close this browser tab now.")
                : oauth_page("Quorvane Authorization Failed", "Authorization Failed", "!",
                             oauth_html_escape(outcome.error().message()));
    oauth_send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
                                   "Connection: close\r\n\r\n{}",
                                   page.size(), page));
}

// Steps after a good callback: exchange the code, keep the tokens, enable the source.
Status oauth_complete(const OAuthApp& app, const Provider& provider, const std::string& code, const OAuthPkce& pkce) {
    // Enabling the source is the last step, so a failure anywhere before it returns without this
    // call having enabled the source. Steps already done are not undone: an access token stored
    // before a later failure stays in the secret store.
    const OAuthSettings& settings = app.options.settings;
    auto endpoint = token_endpoint(provider, settings);
    if (!endpoint) return std::unexpected(endpoint.error());
    FormFields fields{{"code", code}, {"client_id", client_id(provider, settings)}};
    // Without a secret the field is left out entirely, as it is for Microsoft.
    if (auto secret = client_secret(provider, settings)) fields.emplace_back("client_secret", *secret);
    // The provider requires the same redirect address here as in the authorization request, so
    // both take it from kRedirectUri.
    fields.emplace_back("redirect_uri", std::string(kRedirectUri));
    fields.emplace_back("grant_type", "authorization_code");
    fields.emplace_back("code_verifier", pkce.verifier);
    auto reply = post_token_form(*endpoint, fields);
    if (!reply) return failf("{} Token exchange failed: {}", provider.name, reply.error());

    auto body = parse_json(reply->body);
    if (!body) return failf("Failed to parse {} response: {}", provider.name, parse_error_text(body.error()));
    const auto now = app.options.clock ? app.options.clock->system_now() : std::chrono::system_clock::now();
    auto answer = read_token_answer(*body, now);
    if (!answer) return fail("No access token returned");

    auto secrets = memory::account_secrets();
    if (auto st = secrets->store(access_token_key(provider.source_id), answer->access_token); !st)
        return failf("Failed to save OAuth metadata: {}", st.error().message());
    // Written even when the reply brought no refresh token, so that one from an earlier sign-in
    // does not stay beside the new access token.
    if (auto st = secrets->store(refresh_token_key(provider.source_id), answer->refresh_token.value_or("")); !st)
        return failf("Failed to save OAuth metadata: {}", st.error().message());
    if (auto st = merge_source_metadata(*app.db, provider.source_id,
                                        nlohmann::json{{"expires_at", answer->expires_at}, {"network", false}},
                                        {"access_token", "refresh_token"});
        !st)
        return failf("Failed to save OAuth metadata: {}", st.error().message());
    if (auto st = set_source_enabled(*app.db, provider.source_id, true); !st)
        return failf("Failed to enable source: {}", st.error().message());
    return {};
}

}  // namespace

// Each field takes its runtime switch when that is set and the value compiled in otherwise. The
// ids and the secret here are the built-in ones; those the user supplies are applied later, in
// client_id and client_secret.
OAuthSettings OAuthSettings::configured() {
    const auto& set = switches<CalendarSwitches>();
    return OAuthSettings{
        .google_auth_host = oauth_setting(set.google_auth_host, QV_GOOGLE_AUTH_HOST),
        .google_token_host = oauth_setting(set.google_token_host, QV_GOOGLE_TOKEN_HOST),
        .google_calendar_host = oauth_setting(set.google_calendar_host, QV_GOOGLE_CALENDAR_HOST),
        .google_scope_base = oauth_setting(set.google_scope_base, QV_GOOGLE_SCOPE_BASE),
        .microsoft_login_host = oauth_setting(set.microsoft_login_host, QV_MICROSOFT_LOGIN_HOST),
        .microsoft_graph_host = oauth_setting(set.microsoft_graph_host, QV_MICROSOFT_GRAPH_HOST),
        .microsoft_graph_resource = oauth_setting(set.microsoft_graph_resource, QV_MICROSOFT_GRAPH_RESOURCE),
        .google_client_id = oauth_setting(set.google_builtin_client_id, QV_GOOGLE_BUILTIN_CLIENT_ID),
        .google_client_secret = oauth_setting(set.google_builtin_client_secret, QV_GOOGLE_BUILTIN_CLIENT_SECRET),
        .microsoft_client_id = oauth_setting(set.microsoft_builtin_client_id, QV_MICROSOFT_BUILTIN_CLIENT_ID),
    };
}

// Matches the whole id exactly; null when unknown. The pointer stays valid for the life of the
// program.
const Provider* find_provider(std::string_view source_id) {
    for (const auto& provider : kOAuthProviders)
        if (provider.source_id == source_id) return &provider;
    return nullptr;
}

// The user's own id goes before the built-in one. The result is empty when neither exists, which
// provider_configured turns into a message before any URL is built.
std::string client_id(const Provider& provider, const OAuthSettings& settings) {
    const auto& set = switches<CalendarSwitches>();
    if (provider.kind == ProviderKind::Google)
        return oauth_user_value(set.google_client_id).value_or(settings.google_client_id);
    // MICROSOFT_CLIENT_ID set but empty still wins over OUTLOOK_CLIENT_ID, and means the built-in id.
    auto chosen = set.microsoft_client_id;
    if (!chosen) chosen = set.outlook_client_id;
    return chosen && !chosen->empty() ? *chosen : settings.microsoft_client_id;
}

std::optional<std::string> client_secret(const Provider& provider, const OAuthSettings& settings) {
    if (provider.kind != ProviderKind::Google) return std::nullopt;
    return oauth_user_value(switches<CalendarSwitches>().google_client_secret)
        .value_or(settings.google_client_secret);
}

// Google has separate settings for its token and authorization hosts, while one Microsoft host
// serves both paths. provider_configured has to require the same hosts that these two functions
// use.
Result<std::string> token_endpoint(const Provider& provider, const OAuthSettings& settings) {
    return provider.kind == ProviderKind::Google
               ? oauth_endpoint(settings.google_token_host, "/token")
               : oauth_endpoint(settings.microsoft_login_host, "/common/oauth2/v2.0/token");
}

Result<std::string> authorization_endpoint(const Provider& provider, const OAuthSettings& settings) {
    return provider.kind == ProviderKind::Google
               ? oauth_endpoint(settings.google_auth_host, "/o/oauth2/v2/auth")
               : oauth_endpoint(settings.microsoft_login_host, "/common/oauth2/v2.0/authorize");
}

// Serves both the query of the authorization URL and the body of the token form. A blank becomes
// "%20" and not "+", which is valid in both: "a b/c" gives "a%20b%2Fc". Names are written as they
// are, so they must consist of characters that need no encoding.
std::string form_encode(const FormFields& fields) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    auto encode = [&out](std::string_view s) {
        // The bytes must be unsigned: 0xC3 gives the indexes 12 and 3, hence "%C3", whereas as a
        // negative char it would index outside kHex.
        for (unsigned char c : s) {
            const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                    c == '-' || c == '.' || c == '_' || c == '~';
            if (unreserved) {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    };
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        encode(value);
    }
    return out;
}

std::expected<HttpReply, std::string> post_token_form(const std::string& endpoint, const FormFields& fields) {
    // Checked before a client exists, so a form with the code, the verifier or the secret is not
    // sent to an address that is refused.
    if (!bearer_address_allowed(endpoint))
        return std::unexpected(std::string("credentials are sent only to https or loopback addresses"));
    auto client = HttpsClient::create(kProviderLimits);
    if (!client) return std::unexpected(client.error().message());
    auto reply = client->post(endpoint, form_encode(fields),
                              {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}});
    if (!reply) return std::unexpected(reply.error().message);
    return std::move(*reply);
}

// Only a missing or non-string access_token makes the reply unusable; the other fields are
// optional. The current time is a parameter, so the expiry follows the clock the caller chose.
std::optional<TokenAnswer> read_token_answer(const nlohmann::json& body, std::chrono::system_clock::time_point now) {
    if (!body.is_object()) return std::nullopt;
    auto token = body.find("access_token");
    if (token == body.end() || !token->is_string()) return std::nullopt;
    TokenAnswer answer{.access_token = token->get<std::string>()};
    if (auto refresh = body.find("refresh_token"); refresh != body.end() && refresh->is_string())
        answer.refresh_token = refresh->get<std::string>();

    // One hour stands in when expires_in is missing or not an integer, for example when it is the
    // string "3599".
    std::int64_t seconds = 3600;
    if (auto in = body.find("expires_in"); in != body.end() && in->is_number_integer()) {
        // The JSON library keeps signed and unsigned integers apart. An unsigned value above the
        // int64 maximum leaves the default in place, as converting it would give a negative
        // lifetime.
        if (!in->is_number_unsigned()) seconds = in->get<std::int64_t>();
        else if (in->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            seconds = static_cast<std::int64_t>(in->get<std::uint64_t>());
    }
    // Whether now + seconds fits the clock's type; each bound computed on the side that cannot overflow.
    using Duration = std::chrono::system_clock::duration;
    using std::chrono::duration_cast;
    const auto since_epoch = now.time_since_epoch();
    const auto zero = Duration::zero();
    // Whole seconds from now to the end of the clock's range. With a nanosecond clock that range
    // ends about 9.2 billion seconds after 1970, so a time 1.7 billion seconds in leaves about 7.5
    // billion. Clamping at zero keeps the subtraction from overflowing when now lies before 1970;
    // the line below mirrors this for the past.
    const auto room_ahead = duration_cast<std::chrono::seconds>(Duration::max() - std::max(since_epoch, zero)).count();
    const auto room_behind = duration_cast<std::chrono::seconds>(Duration::min() - std::min(since_epoch, zero)).count();
    // A lifetime that would overflow the addition becomes one hour. A negative one within range is
    // kept and gives an expiry that has already passed.
    if (seconds >= room_ahead || seconds <= room_behind) seconds = 3600;
    answer.expires_at = to_rfc3339_utc(now + std::chrono::seconds(seconds));
    return answer;
}

// Cuts the parser's tail that quotes the input it last read, since that input is a token reply and
// this text goes on to the log and the browser page. A message without the marker is returned
// whole.
std::string parse_error_text(const Error& error) {
    const std::string& message = error.message();
    return message.substr(0, message.find("; last read:"));
}

// Stored tokens are found again only by these exact names, so changing a suffix loses the existing
// sign-ins.
std::string access_token_key(std::string_view source_id) { return std::string(source_id) + "-access-token"; }
std::string refresh_token_key(std::string_view source_id) { return std::string(source_id) + "-refresh-token"; }

Status provider_configured(const Provider& provider, const OAuthSettings& settings) {
    const bool google = provider.kind == ProviderKind::Google;
    const std::string_view calendar = google ? "Google Calendar" : "Outlook Calendar";
    // Covers just the addresses the sign-in itself uses; the calendar and graph hosts are not
    // looked at here.
    const bool addresses = google ? !settings.google_auth_host.empty() && !settings.google_token_host.empty() &&
                                        !settings.google_scope_base.empty()
                                  : !settings.microsoft_login_host.empty() && !settings.microsoft_graph_resource.empty();
    if (!addresses)
        return failf("{} sign-in is not set up in this build: no provider address is configured. Set {} and restart.",
                     calendar,
                     google ? "QEL_GOOGLE_AUTH_HOST, QEL_GOOGLE_TOKEN_HOST and QEL_GOOGLE_SCOPE_BASE"
                            : "QEL_MICROSOFT_LOGIN_HOST and QEL_MICROSOFT_GRAPH_RESOURCE");
    if (client_id(provider, settings).empty())
        return failf("{} sign-in is not set up in this build: no client is configured. Set {} and restart.", calendar,
                     google ? "GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET" : "MICROSOFT_CLIENT_ID");
    return {};
}

// The listener is opened before anything else, since a redirect that arrives before the port
// listens would be refused. It follows that a second sign-in on the same port fails at once while
// the first still waits, even before its provider is looked up.
Result<std::string> start_oauth_flow(const OAuthApp& app, std::string_view provider_id) {
    const FlowOptions& options = app.options;
    auto listener = oauth_listen(options.port);
    if (!listener) return failf("Failed to bind port {}: {}", options.port, listener.error().message());
    const Provider* provider = find_provider(provider_id);
    if (!provider) return failf("Unknown provider: {}", provider_id);
    if (auto ready = provider_configured(*provider, options.settings); !ready) return std::unexpected(ready.error());

    const std::string state = random_hex(16);
    auto pkce = oauth_pkce();
    if (!pkce) return std::unexpected(pkce.error());
    auto url = oauth_authorization_url(*provider, options.settings, state, *pkce);
    if (!url) return std::unexpected(url.error());
    qv::log("[oauth] {} sign-in: waiting for the browser on 127.0.0.1:{}", provider->name, options.port);
    // Without a callback nothing is opened and the flow simply waits for a connection.
    if (app.open_browser) app.open_browser(*url);

    // The time starts once the browser callback has returned, and on the steady clock, so setting
    // the system time neither shortens nor extends the wait.
    const auto deadline = OAuthSteady::now() + options.wait;
    auto ready = oauth_wait_readable(listener->get(), deadline);
    if (!ready) return failf("Failed to accept connection: {}", ready.error().message());
    if (!*ready) return fail("Authorization timed out (60s). Please try again.", ErrorKind::Timeout);
    UniqueFd connection(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) return failf("Failed to accept connection: {}", oauth_errno_text(errno));
    listener = UniqueFd();   // one connection is served; later ones are refused

    bool timed_out = false;
    auto request = oauth_read_request(connection.get(), deadline, timed_out);
    if (!request) return failf("Failed to read request: {}", request.error().message());
    if (timed_out) return fail("Authorization timed out (60s). Please try again.", ErrorKind::Timeout);
    const OAuthCallback callback = oauth_callback(*request);
    if (!callback.code) {
        // Only the fact is logged, not the error text, because the state has not been compared at
        // this point.
        if (callback.error) qv::log("[oauth] {} sign-in: the callback carried an error and no code", provider->name);
        return fail("Authorization code not found in request");
    }
    // A callback without a state compares unequal too and is refused. This must stay ahead of
    // oauth_complete, so that a code from some other request is not exchanged and its account not
    // connected.
    if (callback.state != state) return fail("Authorization state did not match. Please try again.");

    auto done = oauth_complete(app, *provider, *callback.code, *pkce);
    // The browser's connection stays open during the exchange, so the card shows the real outcome
    // and not merely that a code arrived.
    oauth_answer_browser(connection.get(), done);
    if (!done) {
        qv::log("[oauth] {} sign-in failed: {}", provider->name, done.error().message());
        return std::unexpected(done.error());
    }
    qv::log("[oauth] {} sign-in: connected {}", provider->name, provider->source_id);
    return std::string("Connected successfully");
}

}  // namespace qv::integrations::oauth
