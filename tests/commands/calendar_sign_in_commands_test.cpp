// Calendar sign-in and the settings pages as the page meets them: the real bridge and
// dispatcher, a real listener.db, the real listener on 127.0.0.1:54321, a "browser" that the
// shell's opener sends to the callback with the request a test chooses, a scripted double of
// the provider's token endpoint and an in-memory secret store.
#include "commands/calendar_sign_in_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "command_fixture.h"
#include "core/hash.h"
#include "db_test_support.h"
#include "core/http_client.h"
#include "integrations/store.h"
#include "integrations/time_text.h"
#include "integrations/calendar_switches.h"
#include "support/fake_llm_server.h"
#include "support/fake_secrets.h"
#include "support/machine_lock.h"
#include "support/percent_decoded.h"
#include "support/scoped_switches.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;
using integrations::kGoogleCalendarDirect;
using integrations::kOutlookCalendarDirect;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string decode(std::string_view s) { return test::percent_decoded(s, true); }

// "a=1&b=2" as decoded pairs, in order.
Pairs pairs_of(std::string_view text) {
    // Each round cuts one part off the front at '&'. Only the first '=' of a part splits it, so
    // "a=b=c" gives a with "b=c", and a part without '=' gets an empty value. "a=1&" gives one
    // pair, because the loop ends on the empty rest, while "a=1&&b=2" gives a nameless pair in the
    // middle.
    Pairs out;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto part = text.substr(0, amp);
        auto eq = part.find('=');
        // Decoding comes after the splitting, so an encoded '&' or '=' inside a value stays part
        // of that value.
        out.emplace_back(decode(part.substr(0, eq)), eq == std::string_view::npos ? "" : decode(part.substr(eq + 1)));
        // The npos test is what ends the loop: npos + 1 wraps to 0, and substr(0) would hand back
        // the same text for ever.
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    }
    return out;
}

std::string value_of(const Pairs& pairs, const std::string& name) {
    for (const auto& [n, v] : pairs)
        if (n == name) return v;
    return "<none>";
}

// Keeps order and duplicates, so one comparison with an expected list finds missing, extra and
// misplaced names together.
std::vector<std::string> names_of(const Pairs& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) out.push_back(p.first);
    return out;
}

// The S256 challenge of a verifier, base64url without padding.
std::string challenge_of(const std::string& verifier) {
    // The challenge encodes the digest's raw bytes, not its hex text, so the 64 hex digits are
    // first turned back into 32 bytes.
    const std::string hex = sha256_hex(verifier);
    std::string bytes;
    // Two digits make one byte: "4f" becomes 0x4f, which is 79.
    for (std::size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::string b64 = base64_encode(bytes);
    // base64url differs from plain base64 in two characters only: '+' becomes '-' and '/' becomes
    // '_'.
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // 32 bytes encode to 44 characters, the last of them '=', so 43 remain. Without any padding
    // find gives npos and the whole text is kept.
    return b64.substr(0, b64.find('='));
}

// `extra` is pasted behind the token_type member, so it has to start with a comma or be empty; ""
// gives an answer with neither refresh token nor lifetime. The default lifetime of 1800 differs
// from the 3600 that the flow falls back to, so a test can tell which of the two was used.
std::string token_reply(std::string_view extra = R"(,"refresh_token":"refresh-9Q","expires_in":1800)") {
    return std::string(R"({"access_token":"access-7Z","token_type":"Bearer")") + std::string(extra) + "}";
}

// The listener binds the fixed port 54321, which other test runs on the machine share.
[[maybe_unused]] ::testing::Environment* const port_lock =
    ::testing::AddGlobalTestEnvironment(new test::MachineLockEnvironment("port-54321"));

// A socket bound to 127.0.0.1:54321 as the listener binds it (connections of earlier tests may
// linger in TIME_WAIT on the port); -1 when the port is taken.
int bound_redirect_port() {
    // The caller owns the descriptor it gets and must close it. If socket() itself fails, bind on
    // the bad descriptor fails too and the answer is the same -1.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(integrations::oauth::kRedirectPort);
    // Port and address go into the structure in network byte order, hence htons and htonl.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// Runs a whole sign-in inside the test process. A test first sets `browser` and queues the token
// answers in `provider`, then calls sign_in(), which reaches the opener set in SetUp; that opener
// plays the browser against the listener and keeps what came back. Afterwards the test reads
// opened_urls(), browser_page(), secrets->names, metadata() and column().
struct SignInTest : test::CommandTest {
    std::shared_ptr<test::FakeSecrets> secrets = std::make_shared<test::FakeSecrets>();
    test::FakeLlmServer provider;
    // Default switches for as long as the fixture lives, so each test starts from the same values;
    // ConnectsAndKeepsTheTokens lays its own overrides on top.
    test::ScopedSwitches<integrations::CalendarSwitches> no_user_clients{integrations::CalendarSwitches{}};

    // The request the browser sends once the sign-in page opens, given the page's query; none:
    // the user never comes back.
    std::function<std::string(const Pairs& query)> browser;
    // Guards `opened` and `page`, which the opener writes while the test may be reading them.
    std::mutex m;
    std::vector<std::string> opened;
    // Empty until the opener has finished reading, which is not the same as a reply with status 0:
    // that one means the connection ended without an answer.
    std::optional<test::HttpReply> page;   // what the browser got; status 0 when nothing

    void SetUp() override {
        // The base goes first: the lines below work on the state, shell and dispatcher that it
        // holds.
        CommandTest::SetUp();
        // The port is in the machine's range for outgoing connections: any program's connection
        // may hold it as its own end, for minutes. Wait that out rather than fail on it.
        ASSERT_TRUE(test::wait_until(
            [] {
                // A probe only: the descriptor is closed at once, because the sign-in has to bind
                // the port itself.
                const int fd = bound_redirect_port();
                if (fd >= 0) ::close(fd);
                return fd >= 0;
            },
            5min))
            << "port 54321 stayed taken by another process";
        memory::install_account_secrets(secrets);
        // The schema has to exist before the default sources are seeded, and the sign-in tests
        // need those rows: metadata() and column() read them by source id.
        ASSERT_TRUE(integrations::ensure_schema(state->db));
        ASSERT_TRUE(integrations::seed_default_sources(state->db));
        install({});
        open_external = [this](const std::string& url) -> Status {
            {
                // The lock covers the push alone. Held across the network exchange below, it would
                // block opened_urls() until the listener answered.
                std::lock_guard lock(m);
                opened.push_back(url);
            }
            // Without a browser the opener still reports success, so the flow goes on to wait for
            // a callback that never arrives.
            if (!browser) return {};
            // Takes everything behind the first '?'. A URL without one is read whole, since npos +
            // 1 is 0.
            const auto query = pairs_of(std::string_view(url).substr(url.find('?') + 1));
            test::RawConnection connection(integrations::oauth::kRedirectPort);
            connection.send(browser(query));
            // Blocks until the listener answers or closes. On the good path that happens only
            // after the token exchange, so the flow has to serve the port while this opener is
            // still running. 30s outlasts the 20s that install() gives the flow.
            auto reply = connection.read_reply(30s);
            std::lock_guard lock(m);
            page = reply;
            return {};
        };
    }
    // The base is torn down while the fake store is still installed. Only then is the store taken
    // out, so the next test does not inherit this one's secrets.
    void TearDown() override {
        CommandTest::TearDown();
        memory::install_account_secrets(nullptr);
    }

    // The program's records with the provider's addresses on the double.
    void install(std::function<void(integrations::oauth::OAuthApp&)> change) {
        // Builds the records anew on each call, so a test may call install() again: settings
        // changed by an earlier call are not carried over, and everything the new `change` leaves
        // alone is back at the values below.
        auto services = main::app_command_services(*state, *shell);
        auto app = oauth_app(*state, *shell);
        // The hosts point at the double, so its request list shows what the flow sends. The scope
        // base and the graph resource are different: they only end up as text inside the scope
        // parameter, as the expected queries of the two providers show.
        app.options.settings = {.google_auth_host = provider.url(),
                                .google_token_host = provider.url(),
                                .google_calendar_host = provider.url(),
                                .google_scope_base = "https://scopes.test",
                                .microsoft_login_host = provider.url(),
                                .microsoft_graph_host = provider.url(),
                                .microsoft_graph_resource = "https://graph.test",
                                .google_client_id = "builtin-google-id",
                                .google_client_secret = "builtin-google-secret",
                                .microsoft_client_id = "builtin-ms-id"};
        app.options.wait = 20s;
        // Runs after the defaults, so a test can override any of them, the wait included. SetUp
        // passes an empty function, which is skipped.
        if (change) change(app);
        services.keep(app);
        dispatcher.install(services);
    }

    // Returns when the flow has ended. Success is a JSON string, quotes included; a failure is the
    // bare message.
    test::HttpReply sign_in(std::string_view source) {
        return call("start_oauth_flow", nlohmann::json{{"provider", source}}.dump());
    }
    // The callback a browser makes after a granted sign-in.
    static std::string granted(const Pairs& query) {
        // Echoes the state found in the sign-in page's query, as a real provider does. The fixed
        // code "code-4x" is what the tests later look for in the exchange and must not find in the
        // logs.
        return "GET /callback?code=code-4x&state=" + value_of(query, "state") + " HTTP/1.1\r\nHost: localhost:54321\r\n\r\n";
    }
    std::vector<std::string> opened_urls() {
        std::lock_guard lock(m);
        return opened;
    }
    std::optional<test::HttpReply> browser_page() {
        // sign_in() can return before the opener has stored the reply, so this waits for it. The
        // lock is taken anew for each look, which lets the opener in between. When the wait runs
        // out the result is empty, and the callers' ASSERT_TRUE(shown) reports it.
        test::wait_until([&] {
            std::lock_guard lock(m);
            return page.has_value();
        });
        std::lock_guard lock(m);
        return page;
    }
    nlohmann::json metadata(std::string_view source) {
        // The local m hides the fixture's mutex of that name. A failed read is recorded and
        // answered with a null value, so the test goes on instead of reading through an empty
        // result.
        auto m = integrations::source_metadata(state->db, source);
        EXPECT_TRUE(m);
        return m ? *m : nlohmann::json();
    }
    std::string column(std::string_view source, std::string_view name) {
        // CAST makes numbers comparable as text, such as "0" or "1", and COALESCE shows NULL as
        // "<null>". The column name goes into the SQL itself, because a bound parameter cannot
        // stand for an identifier; pass constants only.
        return test::text_of(state->db, fmt::format("SELECT COALESCE(CAST({} AS TEXT), '<null>') FROM local_sources "
                                                    "WHERE id = '{}'",
                                                    name, source));
    }
};

// "google" is a provider's name, not a source id such as google_calendar_direct. That the port
// comes before this check shows in the next test, where the same argument on a taken port gives
// the bind message instead.
TEST_F(SignInTest, AProviderThatIsNoSourceIdFailsAfterThePortIsBound) {
    auto r = sign_in("google");
    EXPECT_EQ(r.body, "Unknown provider: google");
    EXPECT_TRUE(opened_urls().empty());
}

TEST_F(SignInTest, ATakenPortFailsFirstAndNoPageOpens) {
    const int holder = bound_redirect_port();
    ASSERT_GE(holder, 0);
    // Binding alone would not hold the port here: with SO_REUSEADDR on both sockets, Linux lets a
    // second bind succeed as long as neither socket listens.
    ASSERT_EQ(::listen(holder, 1), 0);
    browser = granted;

    EXPECT_EQ(sign_in(kGoogleCalendarDirect).body, "Failed to bind port 54321: Address already in use");
    // The bind comes before the provider is looked at.
    EXPECT_EQ(sign_in("google").body, "Failed to bind port 54321: Address already in use");
    ::close(holder);
    EXPECT_TRUE(opened_urls().empty());
    EXPECT_EQ(provider.request_count(), 0u);
}

// A build with no provider address or client says which settings are missing, where the
// address parser alone said "Bad scheme".
TEST_F(SignInTest, AnUnconfiguredProviderSaysWhatIsMissingAndOpensNothing) {
    using Settings = integrations::oauth::OAuthSettings;
    const std::string google_address =
        "Google Calendar sign-in is not set up in this build: no provider address is configured. Set "
        "QEL_GOOGLE_AUTH_HOST, QEL_GOOGLE_TOKEN_HOST and QEL_GOOGLE_SCOPE_BASE and restart.";
    const std::string outlook_address =
        "Outlook Calendar sign-in is not set up in this build: no provider address is configured. Set "
        "QEL_MICROSOFT_LOGIN_HOST and QEL_MICROSOFT_GRAPH_RESOURCE and restart.";
    // One setting is cleared per case. Either missing address of Google gives the same message,
    // which names all the address settings, while a missing client has a message of its own.
    struct Case {
        const char* name;
        std::string_view source;
        std::function<void(Settings&)> change;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {"google_auth_host", kGoogleCalendarDirect, [](Settings& s) { s.google_auth_host.clear(); }, google_address},
             {"google_token_host", kGoogleCalendarDirect, [](Settings& s) { s.google_token_host.clear(); },
              google_address},
             {"google_client", kGoogleCalendarDirect, [](Settings& s) { s.google_client_id.clear(); },
              "Google Calendar sign-in is not set up in this build: no client is configured. Set GOOGLE_CLIENT_ID "
              "and GOOGLE_CLIENT_SECRET and restart."},
             {"microsoft_login_host", kOutlookCalendarDirect, [](Settings& s) { s.microsoft_login_host.clear(); },
              outlook_address},
             {"microsoft_client", kOutlookCalendarDirect, [](Settings& s) { s.microsoft_client_id.clear(); },
              "Outlook Calendar sign-in is not set up in this build: no client is configured. Set "
              "MICROSOFT_CLIENT_ID and restart."}}) {
        SCOPED_TRACE(c.name);
        // install() starts again from the full settings, so each case lacks exactly one of them
        // and not those of the cases before it.
        install([&](auto& app) { c.change(app.options.settings); });
        EXPECT_EQ(sign_in(c.source).body, c.want);
    }
    // Checked once after the loop, for all the cases together: the flow stops before the browser
    // and before the token endpoint.
    EXPECT_TRUE(opened_urls().empty());
    EXPECT_EQ(provider.request_count(), 0u);
}

TEST_F(SignInTest, ABrowserThatNeverComesBackTimesOutAndChangesNothing) {
    // Shortens the wait so that the test need not sit through it. The message expected below still
    // says 60s, so its number does not follow options.wait.
    install([](auto& app) { app.options.wait = 300ms; });
    const auto before = metadata(kGoogleCalendarDirect);
    auto r = sign_in(kGoogleCalendarDirect);
    EXPECT_EQ(r.body, "Authorization timed out (60s). Please try again.");
    // The page did open, so it is the missing callback that ends the flow and not an earlier
    // refusal.
    EXPECT_EQ(opened_urls().size(), 1u);
    EXPECT_EQ(metadata(kGoogleCalendarDirect), before);
    EXPECT_EQ(column(kGoogleCalendarDirect, "enabled"), "0");
    EXPECT_TRUE(secrets->names.empty());
}

// What differs between the two providers; the test body is the same for both.
struct ProviderCase {
    const char* name;
    std::string_view source;
    std::string url_prefix;   // after the double's address
    std::vector<std::string> query;   // parameter names in order
    // state and code_challenge are left out because they change with each run; the test checks
    // their form and their link to the verifier instead.
    Pairs fixed;                      // parameters whose value is known
    std::string token_path;
    std::vector<std::string> form;    // token request fields in order
    std::string client_id;
};

class SignInFlow : public SignInTest, public ::testing::WithParamInterface<ProviderCase> {};

TEST_P(SignInFlow, ConnectsAndKeepsTheTokens) {
    const auto& c = GetParam();
    // An empty MICROSOFT_CLIENT_ID still outranks OUTLOOK_CLIENT_ID: the built-in id is used.
    test::ScopedSwitches ms(&integrations::CalendarSwitches::microsoft_client_id, "");
    // Must lose: the expected client id is the built-in one, so "outlook-env-id" turning up in the
    // query or the form fails the test.
    test::ScopedSwitches outlook(&integrations::CalendarSwitches::outlook_client_id, "outlook-env-id");
    // Plants tokens in the metadata, so that the checks further down prove they are removed on
    // connecting and not merely absent from the start.
    ASSERT_TRUE(integrations::merge_source_metadata(state->db, c.source,
                                                    {{"access_token", "legacy-a"}, {"refresh_token", "legacy-r"}}));
    // The exchange happens inside sign_in(), so the answer has to be queued before that call.
    provider.push({.body = token_reply()});
    browser = granted;

    // Taken before the flow starts, as the lower bound for the expiry time checked at the end.
    const auto before = std::chrono::system_clock::now();
    auto r = sign_in(c.source);
    ASSERT_EQ(r.body, "\"Connected successfully\"");

    // The sign-in page: the provider's path, then the query in order, every value encoded.
    auto urls = opened_urls();
    ASSERT_EQ(urls.size(), 1u);
    ASSERT_TRUE(urls[0].starts_with(provider.url() + c.url_prefix + "?")) << urls[0];
    // Microsoft's scope holds a blank between its two parts, so this fails if a value goes into
    // the URL unencoded.
    EXPECT_EQ(urls[0].find(' '), std::string::npos);
    const auto query = pairs_of(std::string_view(urls[0]).substr(urls[0].find('?') + 1));
    EXPECT_EQ(names_of(query), c.query);
    for (const auto& [name, value] : c.fixed) EXPECT_EQ(value_of(query, name), value) << name;
    // From here on `state` is the page's parameter and hides the fixture's member, so the database
    // is reached through metadata() and column().
    const std::string state = value_of(query, "state");
    EXPECT_GE(state.size(), 32u);   // 128 bits as hex digits
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);

    // The exchange: one form POST, fields in order, the verifier matching the challenge.
    auto requests = provider.requests();
    // The sign-in page has the double's address too, but nothing fetches it, so the exchange is
    // the only request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, c.token_path);
    const auto form = pairs_of(requests[0].body);
    EXPECT_EQ(names_of(form), c.form);
    EXPECT_EQ(value_of(form, "code"), "code-4x");
    EXPECT_EQ(value_of(form, "client_id"), c.client_id);
    // OAuth wants the same redirect address here as in the sign-in page's query.
    EXPECT_EQ(value_of(form, "redirect_uri"), "http://localhost:54321/callback");
    // Ties the two requests together: hashing the verifier sent now must give the challenge sent
    // with the page.
    EXPECT_EQ(challenge_of(value_of(form, "code_verifier")), value_of(query, "code_challenge"));

    // The browser learns of success only now, after the exchange.
    auto shown = browser_page();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 200);
    EXPECT_EQ(shown->header("Content-Type"), "text/html");
    EXPECT_EQ(shown->header("Connection"), "close");
    // The exact size of the success page. Any edit to the page's text changes this number and the
    // one in the next check.
    EXPECT_EQ(shown->header("Content-Length"), "1344");
    EXPECT_EQ(shown->body.size(), 1344u);
    EXPECT_NE(shown->body.find("<title>Quorvane Authorized</title>"), std::string::npos);
    EXPECT_NE(shown->body.find("Quorvane has been successfully connected. You can close this browser tab now."),
              std::string::npos);

    const std::string id(c.source);
    // The tokens are filed under the source id plus a suffix, for example
    // google_calendar_direct-access-token.
    EXPECT_EQ(secrets->names[id + "-access-token"], "access-7Z");
    EXPECT_EQ(secrets->names[id + "-refresh-token"], "refresh-9Q");
    auto meta = metadata(c.source);
    EXPECT_FALSE(meta.contains("access_token"));
    EXPECT_FALSE(meta.contains("refresh_token"));
    EXPECT_EQ(meta["network"], false);
    const std::string expires = meta["expires_at"];
    // The offset is spelled out as +00:00; a trailing "Z" would fail here.
    EXPECT_TRUE(expires.ends_with("+00:00")) << expires;
    auto at = integrations::parse_rfc3339(expires);
    ASSERT_TRUE(at);
    // The moment of the exchange is unknown, but it lies between `before` and now, so the expiry
    // must lie between those two plus the 1800s of the answer. An exchange at 12:00:05 gives
    // 12:30:05.
    EXPECT_GE(*at, before + 1800s);
    EXPECT_LE(*at, std::chrono::system_clock::now() + 1800s);
    EXPECT_EQ(column(c.source, "enabled"), "1");
    EXPECT_EQ(column(c.source, "requires_user_action"), "0");
    EXPECT_NE(column(c.source, "connected_at"), "<null>");

    // Looks through the captured log lines for both tokens, the callback's code and the client
    // secret. A new log line in the flow that prints one of them fails here.
    for (const auto& line : logs.lines()) {
        for (const char* secret : {"access-7Z", "refresh-9Q", "code-4x", "builtin-google-secret"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

// The two providers ask for a refresh token in different ways: Google through access_type=offline,
// Microsoft through offline_access in the scope. Only Google's form carries a client_secret;
// Microsoft's relies on the code verifier.
INSTANTIATE_TEST_SUITE_P(
    Providers, SignInFlow,
    ::testing::Values(
        ProviderCase{"google", kGoogleCalendarDirect, "/o/oauth2/v2/auth",
                     {"client_id", "redirect_uri", "response_type", "scope", "access_type", "prompt", "state",
                      "code_challenge", "code_challenge_method"},
                     {{"client_id", "builtin-google-id"},
                      {"redirect_uri", "http://localhost:54321/callback"},
                      {"response_type", "code"},
                      {"scope", "https://scopes.test/auth/calendar.readonly"},
                      {"access_type", "offline"},
                      {"prompt", "consent"},
                      {"code_challenge_method", "S256"}},
                     "/token",
                     {"code", "client_id", "client_secret", "redirect_uri", "grant_type", "code_verifier"},
                     "builtin-google-id"},
        ProviderCase{"microsoft", kOutlookCalendarDirect, "/common/oauth2/v2.0/authorize",
                     {"client_id", "redirect_uri", "response_type", "scope", "response_mode", "state",
                      "code_challenge", "code_challenge_method"},
                     {{"client_id", "builtin-ms-id"},
                      {"scope", "https://graph.test/Calendars.Read offline_access"},
                      {"response_mode", "query"}},
                     "/common/oauth2/v2.0/token",
                     {"code", "client_id", "redirect_uri", "grant_type", "code_verifier"},
                     "builtin-ms-id"}),
    [](const auto& info) { return std::string(info.param.name); });

// Callbacks that end the flow before anything is requested: no page, nothing stored.
struct RefusedCase {
    const char* name;
    // Gets the real state of the running flow, so a case can be right in everything except the one
    // thing it is about.
    std::function<std::string(const std::string& state)> request;
    std::string answer;
};

class RefusedCallback : public SignInTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedCallback, AnswersNoPageAndStoresNothing) {
    const auto& c = GetParam();
    browser = [&](const Pairs& query) { return c.request(value_of(query, "state")); };
    EXPECT_EQ(sign_in(kGoogleCalendarDirect).body, c.answer);
    auto shown = browser_page();
    ASSERT_TRUE(shown);
    // Status 0 means that the listener closed the connection without sending a page.
    EXPECT_EQ(shown->status, 0) << shown->body;
    EXPECT_EQ(provider.request_count(), 0u);
    EXPECT_TRUE(secrets->names.empty());
    EXPECT_EQ(column(kGoogleCalendarDirect, "enabled"), "0");
}

// The first three cases carry the right state and fail for want of a usable code: an error answer,
// a code that stands only in a header, and a path other than /callback. The last two have a code
// but a missing or wrong state. "other_state" appends a "0" to the right one, so comparing only
// the beginning would let it through.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedCallback,
    ::testing::Values(
        RefusedCase{"access_denied",
                    [](const std::string& s) { return "GET /callback?error=access_denied&state=" + s + " HTTP/1.1\r\n\r\n"; },
                    "Authorization code not found in request"},
        RefusedCase{"code_only_in_a_header",
                    [](const std::string& s) {
                        return "GET /callback?state=" + s + " HTTP/1.1\r\nReferer: http://x/?code=abc\r\n\r\n";
                    },
                    "Authorization code not found in request"},
        RefusedCase{"other_path", [](const std::string& s) { return "GET /other?code=abc&state=" + s + " HTTP/1.1\r\n\r\n"; },
                    "Authorization code not found in request"},
        RefusedCase{"missing_state", [](const std::string&) { return std::string("GET /callback?code=abc HTTP/1.1\r\n\r\n"); },
                    "Authorization state did not match. Please try again."},
        RefusedCase{"other_state",
                    [](const std::string& s) { return "GET /callback?code=abc&state=" + s + "0 HTTP/1.1\r\n\r\n"; },
                    "Authorization state did not match. Please try again."}),
    [](const auto& info) { return std::string(info.param.name); });

// What the callback's code becomes in the exchange, and what the token answer makes of it.
struct ExchangeCase {
    const char* name;
    std::function<std::string(const std::string& state)> request;
    std::string reply;
    std::string answer;           // whole, or its beginning when `prefix`
    // Set where the message goes on with the parser's own words, which the test does not pin.
    bool prefix = false;
    std::string code = "abc";     // as the exchange sends it (decoded)
    // "<unset>" means that the case does not look at the refresh token. An empty string is a real
    // expectation: nothing but "" may be found under its name.
    std::string refresh = "<unset>";
    std::optional<std::chrono::seconds> expires_in;
};

class Exchange : public SignInTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(Exchange, SendsTheCodeAndReadsTheAnswer) {
    const auto& c = GetParam();
    browser = [&](const Pairs& query) { return c.request(value_of(query, "state")); };
    // The status is not what decides: only the body is read.
    provider.push({.status = 400, .body = c.reply});
    const auto before = std::chrono::system_clock::now();
    auto r = sign_in(kGoogleCalendarDirect);
    if (c.prefix) {
        EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
    } else {
        EXPECT_EQ(r.body, c.answer);
    }
    ASSERT_EQ(provider.request_count(), 1u);
    // pairs_of() undoes the form's encoding once, so a code that was never decoded from the
    // callback would show up here with its percent signs.
    EXPECT_EQ(value_of(pairs_of(provider.requests()[0].body), "code"), c.code);

    auto shown = browser_page();
    ASSERT_TRUE(shown);
    // The browser's page has to agree with the command's answer, on success as on failure.
    const bool ok = r.status == 200;
    EXPECT_NE(shown->body.find(ok ? "Authorization Successful" : "Authorization Failed"), std::string::npos);
    if (!ok) {
        EXPECT_TRUE(secrets->names.empty());
        EXPECT_EQ(column(kGoogleCalendarDirect, "enabled"), "0");
        // After a failure there is no token or expiry to look at, so the checks below apply to
        // successful sign-ins only.
        return;
    }
    if (c.refresh != "<unset>") {
        EXPECT_EQ(secrets->names["google_calendar_direct-refresh-token"], c.refresh);
    }
    if (c.expires_in) {
        auto at = integrations::parse_rfc3339(metadata(kGoogleCalendarDirect)["expires_at"].get<std::string>());
        ASSERT_TRUE(at);
        EXPECT_GE(*at, before + *c.expires_in);
        EXPECT_LE(*at, std::chrono::system_clock::now() + *c.expires_in);
    }
}

// The pieces are joined as they are, so a non-empty first part must end in '&' and a tail must
// begin with one: "code=abc&" gives "code=abc&state=...", and "&code=abc" puts the code last,
// right before the blank that ends the address.
std::string callback_with(const std::string& query_before_state, const std::string& s, const std::string& tail = "") {
    return "GET /callback?" + query_before_state + "state=" + s + tail + " HTTP/1.1\r\nHost: localhost:54321\r\n\r\n";
}

// "4%2F0A%2Bb" must reach the exchange as "4/0A+b". Without expires_in the lifetime is 3600s, and
// so it is for 9223372036854775807, the largest 64-bit value, which cannot be added to the current
// time without overflow. The form-encoded answer of "not_json" has an access_token in it, yet it
// counts as a parse failure.
INSTANTIATE_TEST_SUITE_P(
    Answers, Exchange,
    ::testing::Values(
        ExchangeCase{"code_cut_at_ampersand",
                     [](const std::string& s) { return callback_with("code=abc&", s); }, token_reply(),
                     "\"Connected successfully\""},
        ExchangeCase{"code_cut_at_blank", [](const std::string& s) { return callback_with("", s, "&code=abc"); },
                     token_reply(), "\"Connected successfully\""},
        ExchangeCase{"code_percent_decoded",
                     [](const std::string& s) { return callback_with("code=4%2F0A%2Bb&", s); }, token_reply(),
                     "\"Connected successfully\"", false, "4/0A+b"},
        ExchangeCase{"no_expires_in_no_refresh_token",
                     [](const std::string& s) { return callback_with("code=abc&", s); }, token_reply(""),
                     "\"Connected successfully\"", false, "abc", "", 3600s},
        ExchangeCase{"expires_in_too_large", [](const std::string& s) { return callback_with("code=abc&", s); },
                     token_reply(R"(,"expires_in":9223372036854775807)"), "\"Connected successfully\"", false, "abc",
                     "<unset>", 3600s},
        ExchangeCase{"error_answer", [](const std::string& s) { return callback_with("code=abc&", s); },
                     R"({"error":"invalid_grant","error_description":"Bad code"})", "No access token returned"},
        ExchangeCase{"not_json", [](const std::string& s) { return callback_with("code=abc&", s); },
                     "access_token=secret-in-form&x=1", "Failed to parse Google response: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInTest, AnUnreachableTokenEndpointFailsAndTheBrowserSeesWhy) {
    // A port that nothing listens on, so the connection is refused at once and no timeout has to
    // pass.
    auto port = test::free_loopback_port();
    ASSERT_TRUE(port);
    install([&](auto& app) { app.options.settings.microsoft_login_host = fmt::format("http://127.0.0.1:{}", *port); });
    // The sign-in page is on the closed port too: the browser is sent to the callback anyway.
    browser = granted;
    auto r = sign_in(kOutlookCalendarDirect);
    EXPECT_TRUE(r.body.starts_with("Microsoft Token exchange failed: ")) << r.body;
    auto shown = browser_page();
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->body.find("<h1>Authorization Failed</h1>"), std::string::npos);
    // The message as text: curl's "Couldn't" keeps no raw quote.
    EXPECT_NE(shown->body.find("Microsoft Token exchange failed: "), std::string::npos);
    // The apostrophe must have been escaped for HTML, so the raw spelling may not occur in the
    // page.
    EXPECT_EQ(shown->body.find("Couldn't"), std::string::npos);
    EXPECT_TRUE(secrets->names.empty());
}

TEST_F(SignInTest, ATokenEndpointThatMayNotReceiveTheCodeIsRefused) {
    // Plain http to a host that is not loopback. Names under .invalid never resolve, so this
    // message, and not a lookup error, shows that the address is judged before any connection is
    // tried. The double passes the same rule because it is on loopback.
    install([](auto& app) { app.options.settings.google_token_host = "http://provider.invalid"; });
    browser = granted;
    EXPECT_EQ(sign_in(kGoogleCalendarDirect).body,
              "Google Token exchange failed: credentials are sent only to https or loopback addresses");
}

// The settings commands: both open the desktop's Online Accounts settings, whatever the pane,
// and answer null, or the opener's message.
TEST_F(SignInTest, TheSettingsCommandsOpenTheOnlineAccountsSettings) {
    // A counter local to this test; it hides the fixture's list of opened URLs.
    int opened = 0;
    Status answer;
    auto services = main::app_command_services(*state, *shell);
    // Replaces the opener's record, so no real settings window opens. `opened` and `answer` are
    // captured by reference, which lets the loop change the answer between two calls.
    services.keep(SettingsOpener{.open_online_accounts = [&]() -> Status {
        ++opened;
        return answer;
    }});
    dispatcher.install(services);
    const std::pair<const char*, const char*> calls[] = {{"open_macos_internet_accounts", "{}"},
                                                        {"open_macos_privacy_settings", R"({"pane":"calendars"})"},
                                                        {"open_macos_privacy_settings", R"({"pane":"contacts"})"},
                                                        {"open_macos_privacy_settings", R"({"pane":"Calendars"})"}};
    for (const auto& [command, args] : calls) {
        SCOPED_TRACE(std::string(command) + " " + args);
        answer = {};
        EXPECT_EQ(call(command, args).body, "null");
        // The opener's message must come through unchanged, with nothing put in front of it.
        answer = fail("Could not open the desktop's online accounts settings: this desktop has no Online Accounts "
                      "settings");
        EXPECT_EQ(call(command, args).body,
                  "Could not open the desktop's online accounts settings: this desktop has no Online Accounts settings");
    }
    // Four calls, each made once with success and once with failure. Every one of them reached the
    // opener, whatever the pane or its spelling.
    EXPECT_EQ(opened, 8);
}

}  // namespace
}  // namespace qv::commands
