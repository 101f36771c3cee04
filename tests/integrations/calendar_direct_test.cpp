// Reading the direct calendars on a real listener.db against a scripted double of the
// provider (token endpoint and events API on loopback), with an in-memory secret store and a
// clock the test sets: when a token is renewed, what each request carries, how events map, and
// what every failure leaves behind.
#include "integrations/calendar_direct.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/http_client.h"
#include "integrations/time_text.h"
#include "integrations/calendar_switches.h"
#include "store_fixture.h"
#include "support/fake_llm_server.h"
#include "support/fake_secrets.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/test_data.h"

namespace qv::integrations {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::IntegrationsStore;

// Every fixture clock starts here, and expected times are worked out from it: the event window
// ends 21 days later, on 31 March at the same hour.
constexpr const char* kNow = "2025-03-10T09:00:00+00:00";

// Builds a token answer. `extra` goes in just before the closing brace, so it has to begin with
// its own comma, as in the cases that add a refresh token.
std::string renewed(std::string_view extra = "") {
    return std::string(R"({"access_token":"new-access","expires_in":3600)") + std::string(extra) + "}";
}

// One loopback server plays the token endpoint and the events API of both providers. A test signs
// in by writing tokens and an expiry, queues replies in the order the read will ask for them (a
// renewal first, then the events) and calls `read`. It then checks the requests the server
// recorded, the tokens left in `secrets`, and the row that the read left in `local_import_runs`.
struct DirectRead : IntegrationsStore {
    test::LogCapture log{true};
    std::shared_ptr<test::FakeSecrets> secrets = std::make_shared<test::FakeSecrets>();
    test::FakeLlmServer provider;
    ManualClock clock;
    DirectReadOptions options;

    void SetUp() override {
        IntegrationsStore::SetUp();
        memory::install_account_secrets(secrets);
        // Moves the clock by the difference, so it shows `kNow` whatever time it started with.
        clock.advance(*parse_rfc3339(kNow) - clock.system_now());
        // All hosts lead to the same server, so a test tells the calls apart by their position,
        // path or body and not by host. A test that needs a dead or refused host overwrites a
        // single field afterwards.
        options.settings = {.google_auth_host = provider.url(),
                            .google_token_host = provider.url(),
                            .google_calendar_host = provider.url(),
                            .microsoft_login_host = provider.url(),
                            .microsoft_graph_host = provider.url(),
                            .google_client_id = "gid",
                            .google_client_secret = "gsecret",
                            .microsoft_client_id = "mid"};
        // The options borrow the fixture's clock, so a read sees the same time that the tests
        // compute with.
        options.clock = &clock;
    }
    // The store was installed through a free function and not through `options`, so it is taken
    // out again here, before another test installs its own.
    void TearDown() override { memory::install_account_secrets(nullptr); }

    SystemTime now() const { return clock.system_now(); }
    // Writes straight into the fake store, under the source id followed by the token's kind, so no
    // code under test is involved in signing in. Without `expires_at` the metadata gets no expiry,
    // and a read then treats the token as due for renewal. It takes JSON so that a test can store
    // a value of the wrong kind.
    void sign_in(std::string_view source, std::string access, std::string refresh, std::optional<json> expires_at) {
        secrets->names[std::string(source) + "-access-token"] = std::move(access);
        secrets->names[std::string(source) + "-refresh-token"] = std::move(refresh);
        if (expires_at) {
            ASSERT_TRUE(merge_source_metadata(db, source, {{"expires_at", *expires_at}}));
        }
    }
    // Any source other than the Google one is read as Outlook.
    Result<LocalImportResult> read(std::string_view source) {
        return source == kGoogleCalendarDirect ? scan_google_calendar_direct(db, options)
                                               : scan_outlook_calendar_direct(db, options);
    }
    // Returns the whole header value with its scheme, so expectations spell out the word Bearer. A
    // request without the header gives a visible marker instead of failing the lookup.
    std::string bearer(const test::RecordedRequest& r) {
        auto it = r.headers.find("Authorization");
        return it == r.headers.end() ? "<none>" : it->second;
    }
    // The newest run is the one with the highest rowid. `column` is pasted into the SQL as it is,
    // so it must be a column name or expression. A NULL comes back as a marker that tests can
    // compare with.
    std::string last_run(std::string_view column) {
        return text(fmt::format("SELECT COALESCE({}, '<null>') FROM local_import_runs ORDER BY rowid DESC LIMIT 1", column));
    }
    // Zero runs tells a failure that happened before the import began from one that closed its run
    // as failed.
    std::int64_t runs() { return number("SELECT COUNT(*) FROM local_import_runs"); }
};

// Whether a read renews the token, by what the metadata says of its expiry.
struct RenewalCase {
    const char* name;
    // If this is set, `expires_json` is ignored. If both are empty, no expiry is stored at all.
    std::optional<std::chrono::seconds> expires_in;   // from now; none: see `expires_json`
    const char* expires_json;                         // when no offset: the stored value, or none
    bool renews;
};

class Renewal : public DirectRead, public ::testing::WithParamInterface<RenewalCase> {};

// The threshold is strict: with 300 seconds left the old token is still used, with 240 it is
// renewed. An expiry that is missing or cannot be read counts as due.
TEST_P(Renewal, OnlyWhenUnderFiveMinutesRemain) {
    const auto& c = GetParam();
    std::optional<json> expires;
    // An offset is stored as proper RFC 3339 text, while the alternative is parsed as raw JSON, so
    // a case can hold a bad string or a number.
    if (c.expires_in) expires = to_rfc3339_utc(now() + *c.expires_in);
    else if (c.expires_json) expires = json::parse(c.expires_json);
    sign_in(kGoogleCalendarDirect, "old-access", "old-refresh", expires);
    // The renewal reply is queued just for the cases that should renew, ahead of the events. The
    // request count below then exposes a renewal too many or one left out.
    if (c.renews) provider.push({.body = renewed()});
    provider.push({.body = R"({"items":[]})"});

    auto result = read(kGoogleCalendarDirect);
    ASSERT_TRUE(result) << result.error().message();
    auto requests = provider.requests();
    ASSERT_EQ(requests.size(), c.renews ? 2u : 1u);
    // The event request comes last in both flows, so its bearer shows which token was really used.
    EXPECT_EQ(bearer(requests.back()), c.renews ? "Bearer new-access" : "Bearer old-access");
    if (!c.renews) return;
    EXPECT_EQ(requests[0].path, "/token");
    // Compared as one string, so the order of the form fields is fixed too.
    EXPECT_EQ(requests[0].body, "client_id=gid&client_secret=gsecret&refresh_token=old-refresh&grant_type=refresh_token");
    EXPECT_EQ(secrets->names["google_calendar_direct-access-token"], "new-access");
    // The answer brought no refresh token, so the stored one has to survive; losing it would force
    // a new sign-in.
    EXPECT_EQ(secrets->names["google_calendar_direct-refresh-token"], "old-refresh");
    // The answer's 3600 seconds count from the clock's present time, so 09:00 gives an expiry of
    // 10:00.
    EXPECT_EQ((*source_metadata(db, kGoogleCalendarDirect))["expires_at"], to_rfc3339_utc(now() + 3600s));
}

// The last two cases differ in kind: one is a string that is no time, the other a number. Neither
// is taken as an expiry, so both renew.
INSTANTIATE_TEST_SUITE_P(
    Expiry, Renewal,
    ::testing::Values(RenewalCase{"ten_minutes_left", 600s, nullptr, false},
                      RenewalCase{"four_minutes_left", 240s, nullptr, true},
                      RenewalCase{"exactly_300_s_left", 300s, nullptr, false},
                      RenewalCase{"already_past", -60s, nullptr, true},
                      RenewalCase{"missing", std::nullopt, nullptr, true},
                      RenewalCase{"unreadable", std::nullopt, R"("next tuesday")", true},
                      RenewalCase{"not_a_string", std::nullopt, "1741600000", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The token is past its expiry, yet the single recorded request is the event request, made with
// the old token. The provider's refusal then becomes the error, with its body quoted unchanged
// after the prefix.
TEST_F(DirectRead, AnExpiredTokenWithoutRefreshIsUsedAndTheApiRefusalReported) {
    sign_in(kGoogleCalendarDirect, "old-access", "", to_rfc3339_utc(now() - 60s));
    provider.push({.status = 401, .body = R"({"error":{"code":401,"message":"Invalid Credentials"}})"});
    auto result = read(kGoogleCalendarDirect);
    ASSERT_FALSE(result);
    const std::string message = R"(Google API error: {"error":{"code":401,"message":"Invalid Credentials"}})";
    EXPECT_EQ(result.error().message(), message);
    ASSERT_EQ(provider.request_count(), 1u);
    // The run is closed as failed instead of left "running".
    EXPECT_EQ(last_run("status"), "failed");
    // The run keeps its errors as a JSON array; the same message the caller got is its one
    // element.
    EXPECT_EQ(last_run("error_json"), json::array({message}).dump());
    // A failed run gets an end time as well, so it does not look like one still in progress.
    EXPECT_NE(last_run("completed_at"), "<null>");
}

// What a renewal answer leaves in the store, for each provider.
struct RenewalAnswerCase {
    const char* name;
    std::string_view source;
    test::FakeReply answer;
    // The new token after a usable answer, the old one after an answer that could not be used.
    std::string used;      // the bearer of the event request
    std::string refresh;   // stored afterwards
    std::string form;      // the renewal request's body
};

class RenewalAnswer : public DirectRead, public ::testing::WithParamInterface<RenewalAnswerCase> {};

TEST_P(RenewalAnswer, KeepsWhatTheProviderSent) {
    const auto& c = GetParam();
    // No expiry is stored, which makes every case renew before it asks for events.
    sign_in(c.source, "old-access", "old-refresh", std::nullopt);
    provider.push(c.answer);
    // This is Outlook's list key. For the Google cases it is an answer without a list, which the
    // read accepts as no events, so one reply serves both providers.
    provider.push({.body = R"({"value":[]})"});
    auto result = read(c.source);
    ASSERT_TRUE(result) << result.error().message();
    auto requests = provider.requests();
    // Two requests even when the renewal was refused: the read goes on to the events with the
    // token it already had.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, c.form);
    EXPECT_EQ(bearer(requests[1]), c.used);
    EXPECT_EQ(secrets->names[std::string(c.source) + "-refresh-token"], c.refresh);
}

// The two forms differ in content as well as order: Google's carries the client secret, while
// Outlook's has none and adds the redirect address, percent-encoded.
const std::string kGoogleForm = "client_id=gid&client_secret=gsecret&refresh_token=old-refresh&grant_type=refresh_token";
const std::string kOutlookForm =
    "client_id=mid&refresh_token=old-refresh&grant_type=refresh_token&redirect_uri=http%3A%2F%2Flocalhost%3A54321%2Fcallback";

// Outlook's new refresh token replaces the stored one, while Google's is ignored even if sent. An
// answer without an access token is dropped as a whole, so the refresh token that came with it is
// not stored either.
INSTANTIATE_TEST_SUITE_P(
    Answers, RenewalAnswer,
    ::testing::Values(
        RenewalAnswerCase{"outlook_rotates", kOutlookCalendarDirect, {.body = renewed(R"(,"refresh_token":"rotated")")},
                          "Bearer new-access", "rotated", kOutlookForm},
        RenewalAnswerCase{"outlook_keeps_without_one", kOutlookCalendarDirect, {.body = renewed()}, "Bearer new-access",
                          "old-refresh", kOutlookForm},
        RenewalAnswerCase{"google_never_rotates", kGoogleCalendarDirect,
                          {.body = renewed(R"(,"refresh_token":"rotated")")}, "Bearer new-access", "old-refresh",
                          kGoogleForm},
        RenewalAnswerCase{"refused_goes_on_with_the_old_token", kGoogleCalendarDirect,
                          {.status = 400, .body = R"({"error":"invalid_grant"})"}, "Bearer old-access", "old-refresh",
                          kGoogleForm},
        RenewalAnswerCase{"not_json_goes_on_with_the_old_token", kOutlookCalendarDirect,
                          {.body = "<html>busy</html>"}, "Bearer old-access", "old-refresh", kOutlookForm},
        RenewalAnswerCase{"no_access_token_goes_on_with_the_old_token", kOutlookCalendarDirect,
                          {.body = R"({"refresh_token":"rotated"})"}, "Bearer old-access", "old-refresh",
                          kOutlookForm}),
    [](const auto& info) { return std::string(info.param.name); });

// A renewal that gets an answer, even a refusal, lets the read go on with the old token; one that
// gets no connection ends it. The port is a free one, so nothing answers there.
TEST_F(DirectRead, AnUnreachableTokenEndpointEndsTheRead) {
    auto port = test::free_loopback_port();
    ASSERT_TRUE(port);
    options.settings.microsoft_login_host = fmt::format("http://127.0.0.1:{}", *port);
    sign_in(kOutlookCalendarDirect, "old-access", "old-refresh", std::nullopt);
    auto result = read(kOutlookCalendarDirect);
    ASSERT_FALSE(result);
    // Just the prefix is compared, because the rest is the transport's own wording.
    EXPECT_TRUE(result.error().message().starts_with("Microsoft token refresh failed: ")) << result.error().message();
    // The token is settled before the import opens its run, so this failure leaves no row.
    EXPECT_EQ(runs(), 0);
}

// With neither a token in the store nor an old one in the metadata, the read stops before it
// contacts the provider or opens a run.
TEST_F(DirectRead, NoTokenAnywhereAsksToSignInAgain) {
    auto result = read(kGoogleCalendarDirect);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "No valid access token available. Please re-authenticate.");
    EXPECT_EQ(provider.request_count(), 0u);
    EXPECT_EQ(runs(), 0);
}

// A store that cannot be read is not the same as one without a token: its own error is passed on,
// and the user is not told to sign in again.
TEST_F(DirectRead, AnUnreadableKeyringEndsTheReadWithItsError) {
    secrets->failing_reads.insert("google_calendar_direct-access-token");
    auto result = read(kGoogleCalendarDirect);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Keyring error: read refused");
}

// The expiry is an hour away, so no renewal interferes and the tokens must arrive in the store
// unchanged. The read uses the moved token at once, and both copies leave the metadata.
TEST_F(DirectRead, TokensAnEarlierVersionKeptInTheMetadataMoveIntoTheStore) {
    ASSERT_TRUE(merge_source_metadata(db, kGoogleCalendarDirect,
                                      {{"access_token", "legacy-access"},
                                       {"refresh_token", "legacy-refresh"},
                                       {"expires_at", to_rfc3339_utc(now() + 1h)}}));
    provider.push({.body = R"({"items":[]})"});
    ASSERT_TRUE(read(kGoogleCalendarDirect));
    EXPECT_EQ(bearer(provider.requests()[0]), "Bearer legacy-access");
    EXPECT_EQ(secrets->names["google_calendar_direct-access-token"], "legacy-access");
    EXPECT_EQ(secrets->names["google_calendar_direct-refresh-token"], "legacy-refresh");
    auto meta = *source_metadata(db, kGoogleCalendarDirect);
    EXPECT_FALSE(meta.contains("access_token"));
    EXPECT_FALSE(meta.contains("refresh_token"));
}

TEST_F(DirectRead, LegacyTokensStayInTheMetadataWhenTheStoreRefusesThem) {
    ASSERT_TRUE(merge_source_metadata(db, kGoogleCalendarDirect,
                                      {{"access_token", "legacy-access"}, {"expires_at", to_rfc3339_utc(now() + 1h)}}));
    // Just the writing of the access token fails. The read still works with the token from the
    // metadata, which has to stay there because it is the sole remaining copy.
    secrets->failing_stores.insert("google_calendar_direct-access-token");
    provider.push({.body = R"({"items":[]})"});
    ASSERT_TRUE(read(kGoogleCalendarDirect));
    EXPECT_EQ(bearer(provider.requests()[0]), "Bearer legacy-access");
    EXPECT_EQ((*source_metadata(db, kGoogleCalendarDirect))["access_token"], "legacy-access");
}

// The event request of each provider: the window, the query in order, the bearer token.
struct QueryCase {
    const char* name;
    std::string_view source;
    // Path and query as sent, still percent-encoded and in their original order.
    std::string target;
};

class EventQuery : public DirectRead, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(EventQuery, AsksForTheNext21Days) {
    const auto& c = GetParam();
    // An hour of validity rules out a renewal, so the event request is the single request and can
    // be compared on its own.
    sign_in(c.source, "tok-1", "", to_rfc3339_utc(now() + 1h));
    provider.push({.body = "{}"});
    auto result = read(c.source);
    ASSERT_TRUE(result) << result.error().message();
    // An answer without its list is no events.
    EXPECT_EQ(result->imported_count, 0);
    EXPECT_EQ(result->message, "Imported 0 local calendar events.");
    ASSERT_EQ(provider.request_count(), 1u);
    const auto request = provider.requests()[0];
    EXPECT_EQ(request.method, "GET");
    // Compared byte for byte. The plus sign of the offset has to travel as %2B, since a server may
    // read a bare one as a space. The window runs from 10 March 09:00 to 31 March 09:00.
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(bearer(request), "Bearer tok-1");
    // Finding no events is a success and closes the run like any other.
    EXPECT_EQ(last_run("status"), "completed");
}

// Times and the field list are encoded, which turns the commas into %2C, but the dollar sign of
// `$select` stays as it is because it belongs to the parameter's name.
INSTANTIATE_TEST_SUITE_P(
    Providers, EventQuery,
    ::testing::Values(
        QueryCase{"google", kGoogleCalendarDirect,
                  "/calendar/v3/calendars/primary/events?timeMin=2025-03-10T09%3A00%3A00%2B00%3A00"
                  "&timeMax=2025-03-31T09%3A00%3A00%2B00%3A00&singleEvents=true&orderBy=startTime"},
        QueryCase{"outlook", kOutlookCalendarDirect,
                  "/v1.0/me/calendarView?startDateTime=2025-03-10T09%3A00%3A00%2B00%3A00"
                  "&endDateTime=2025-03-31T09%3A00%3A00%2B00%3A00"
                  "&$select=id%2Csubject%2CbodyPreview%2Cstart%2Cend%2Clocation%2Cattendees%2ConlineMeeting"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed event request: its message, and the run closed as failed with it.
struct FailedFetchCase {
    const char* name;
    std::string_view source;
    // Called after the sign-in and before the read, with the fixture itself, so a case can queue a
    // bad reply or point a host elsewhere.
    std::function<void(DirectRead&)> arrange;
    std::string message;   // the beginning of it
    // False when the failure comes before the double receives anything.
    bool requested;
};

class FailedFetch : public DirectRead, public ::testing::WithParamInterface<FailedFetchCase> {};

// All cases have a valid token and a run already open when the fetch fails. The run must therefore
// end as failed and store exactly the message the caller receives.
TEST_P(FailedFetch, ClosesItsRunAsFailed) {
    const auto& c = GetParam();
    sign_in(c.source, "tok-1", "", to_rfc3339_utc(now() + 1h));
    c.arrange(*this);
    auto result = read(c.source);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    EXPECT_EQ(provider.request_count(), c.requested ? 1u : 0u);
    EXPECT_EQ(last_run("status"), "failed");
    EXPECT_EQ(last_run("error_json"), json::array({result.error().message()}).dump());
}

// The cases cover an error status, two unreadable bodies, a dead port and a refused address. The
// last one never goes out: a bearer token is not sent over plain http except to loopback, which is
// also why the double can be used here.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedFetch,
    ::testing::Values(
        FailedFetchCase{"outlook_error_status", kOutlookCalendarDirect,
                        [](DirectRead& t) { t.provider.push({.status = 503, .body = "try later"}); },
                        "Microsoft Graph API error: try later", true},
        FailedFetchCase{"google_not_json", kGoogleCalendarDirect,
                        [](DirectRead& t) { t.provider.push({.body = "<html>"}); },
                        "Failed to parse Google calendar JSON: ", true},
        FailedFetchCase{"outlook_not_json", kOutlookCalendarDirect,
                        [](DirectRead& t) { t.provider.push({.body = "{\"value\":"}); },
                        "Failed to parse Microsoft Graph JSON: ", true},
        FailedFetchCase{"outlook_unreachable", kOutlookCalendarDirect,
                        [](DirectRead& t) {
                            // The port was just found free, so the connection is refused and the
                            // double sees no request.
                            t.options.settings.microsoft_graph_host =
                                fmt::format("http://127.0.0.1:{}", *test::free_loopback_port());
                        },
                        "Failed to fetch Outlook calendar events: ", false},
        FailedFetchCase{"google_plain_http_host", kGoogleCalendarDirect,
                        [](DirectRead& t) { t.options.settings.google_calendar_host = "http://calendar.invalid"; },
                        "Failed to fetch Google calendar events: credentials are sent only to https or loopback "
                        "addresses",
                        false}),
    [](const auto& info) { return std::string(info.param.name); });

// With no host the address begins at its path. The expected text is taken from `check_url` on such
// an address, so the test follows its wording. Unlike the failures above, this one comes before
// the run is opened and leaves no row.
TEST_F(DirectRead, AnEmptyHostFailsWithTheUrlErrorBeforeARunOpens) {
    options.settings.google_calendar_host = "";
    sign_in(kGoogleCalendarDirect, "tok-1", "", to_rfc3339_utc(now() + 1h));
    auto expected = check_url("/calendar/v3/calendars/primary/events?timeMin=x");
    ASSERT_FALSE(expected);
    auto result = read(kGoogleCalendarDirect);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), expected.error().message());
    EXPECT_EQ(runs(), 0);
}

// One provider event as the calendar import sees it.
struct MappingCase {
    const char* name;
    // One of the two mapping functions; they work on a parsed item alone, so these cases need
    // neither database nor server.
    CalendarEvent (*map)(const json&);
    const char* item;
    // Fields a case does not name keep their defaults, and the whole struct is compared, so a
    // field filled by mistake fails the case too.
    CalendarEvent want;
};

class EventMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(EventMapping, TakesEachFieldOfItsKind) {
    EXPECT_EQ(GetParam().map(json::parse(GetParam().item)), GetParam().want);
}

// For Google, `dateTime` wins over `date`, an all-day event keeps its bare date, and the
// description serves as title when there is no summary. A Graph time without an offset gets a Z
// appended, and one that already ends in Z is left alone. A value of the wrong kind is skipped
// without an error, so even an item that is no object yields an event with just the calendar name.
INSTANTIATE_TEST_SUITE_P(
    Events, EventMapping,
    ::testing::Values(
        MappingCase{"google_full", google_event,
                    R"({"id":"g1","summary":"Planning","description":"Agenda","location":"Room 2",
                        "start":{"dateTime":"2025-03-12T14:30:00+01:00","date":"2025-03-12"},
                        "end":{"dateTime":"2025-03-12T15:00:00+01:00"},"attendees":[{},{},{}],
                        "hangoutLink":"https://meet.test/abc"})",
                    {.uid = "g1", .title = "Planning", .calendar = "Google Calendar",
                     .start_at = "2025-03-12T14:30:00+01:00", .end_at = "2025-03-12T15:00:00+01:00",
                     .location = "Room 2", .notes = "Agenda", .attendee_count = 3,
                     .video_url = "https://meet.test/abc"}},
        MappingCase{"google_description_only_all_day", google_event,
                    R"({"id":"g2","description":"Offsite","start":{"date":"2025-03-12"},"end":{"date":"2025-03-13"}})",
                    {.uid = "g2", .title = "Offsite", .calendar = "Google Calendar", .start_at = "2025-03-12",
                     .end_at = "2025-03-13", .notes = "Offsite"}},
        MappingCase{"google_wrong_kinds", google_event,
                    R"({"id":7,"summary":null,"start":"2025-03-12","attendees":{"a":1},"hangoutLink":[]})",
                    {.calendar = "Google Calendar"}},
        MappingCase{"google_not_an_object", google_event, R"("event")", {.calendar = "Google Calendar"}},
        MappingCase{"graph_full", graph_event,
                    R"({"id":"o1","subject":"Review","bodyPreview":"Notes",
                        "start":{"dateTime":"2025-03-12T14:30:00.0000000","timeZone":"Pacific Standard Time"},
                        "end":{"dateTime":"2025-03-12T15:00:00Z"},"location":{"displayName":"Room 5"},
                        "attendees":[{}],"onlineMeeting":{"joinUrl":"https://teams.test/j"}})",
                    {.uid = "o1", .title = "Review", .calendar = "Outlook Calendar",
                     .start_at = "2025-03-12T14:30:00.0000000Z", .end_at = "2025-03-12T15:00:00Z",
                     .location = "Room 5", .notes = "Notes", .attendee_count = 1,
                     .video_url = "https://teams.test/j"}},
        MappingCase{"graph_no_subject", graph_event, R"({"id":"o2","location":"Room 5","onlineMeeting":null})",
                    {.uid = "o2", .calendar = "Outlook Calendar"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectRead, EventsBecomePrepsThroughTheCalendarImport) {
    sign_in(kOutlookCalendarDirect, "tok-1", "", to_rfc3339_utc(now() + 1h));
    // Three elements for three outcomes: a meeting with two attendees, an appointment with neither
    // attendees nor place, and a bare number that is no event at all.
    provider.push({.body = R"({"value":[
        {"id":"o1","subject":"Review","start":{"dateTime":"2025-03-12T14:30:00.0000000"},
         "location":{"displayName":"Room 5"},"attendees":[{},{}]},
        {"id":"o2","subject":"Dentist","start":{"dateTime":"2025-03-13T08:00:00.0000000"}},
        42],"@odata.nextLink":"http://ignored.test/next"})"});
    auto result = read(kOutlookCalendarDirect);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->source_id, kOutlookCalendarDirect);
    // Counts every element of the list, the number 42 included, while one of the three, the
    // meeting with attendees, becomes a prep.
    EXPECT_EQ(result->imported_count, 3);
    EXPECT_EQ(result->prep_count, 1);
    EXPECT_EQ(provider.request_count(), 1u);   // the next page is not followed
    // The prep's start has the Z that the mapping appended; the provider sent the time without it.
    EXPECT_EQ(text("SELECT title || ' ' || scheduled_start_at FROM meeting_prep"), "Review 2025-03-12T14:30:00.0000000Z");
    EXPECT_EQ(text("SELECT status FROM local_sources WHERE id = 'outlook_calendar_direct'"), "ready");
}

// The sign-in's own reading of a token answer and of the client settings.
struct AnswerCase {
    const char* name;
    const char* body;
    // None means that the answer as a whole must be rejected, and the two fields after it are then
    // not looked at.
    std::optional<std::string> access;
    std::optional<std::string> refresh;
    // The lifetime the reader should arrive at, which is not necessarily the number in the body.
    std::chrono::seconds expires_in;
};

class TokenAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(TokenAnswer, ReadsTheThreeFields) {
    const auto& c = GetParam();
    // The quarter second checks that the expiry is computed from the exact instant given and not
    // from a rounded one.
    const auto now = *parse_rfc3339("2025-03-10T09:00:00.25Z");
    auto answer = oauth::read_token_answer(json::parse(c.body), now);
    ASSERT_EQ(answer.has_value(), c.access.has_value());
    // A rejected answer has no fields to compare; the zero lifetimes of those cases are
    // placeholders.
    if (!answer) return;
    EXPECT_EQ(answer->access_token, *c.access);
    // Compared as an optional, so a refresh token that was not sent must come back as absent.
    EXPECT_EQ(answer->refresh_token, c.refresh);
    EXPECT_EQ(answer->expires_at, to_rfc3339_utc(now + c.expires_in));
}

// A lifetime that is missing, fractional, text or too large falls back to 3600 seconds, while a
// negative one is kept: -30 gives an expiry half a minute in the past. 18446744073709551615 is
// 2^64 - 1, beyond a signed 64-bit integer. 9000000000000 seconds fits in one, but makes 9e21
// nanoseconds, where such an integer ends near 9.2e18. A refresh token that is not text is dropped
// and the answer kept, but an access token that is not text rejects it.
INSTANTIATE_TEST_SUITE_P(
    Answers, TokenAnswer,
    ::testing::Values(
        AnswerCase{"all_three", R"({"access_token":"a","refresh_token":"r","expires_in":60})", "a", "r", 60s},
        AnswerCase{"no_expiry", R"({"access_token":"a"})", "a", std::nullopt, 3600s},
        AnswerCase{"fractional_expiry", R"({"access_token":"a","expires_in":60.5})", "a", std::nullopt, 3600s},
        AnswerCase{"text_expiry", R"({"access_token":"a","expires_in":"60"})", "a", std::nullopt, 3600s},
        AnswerCase{"negative_expiry", R"({"access_token":"a","expires_in":-30})", "a", std::nullopt, -30s},
        AnswerCase{"beyond_64_bits", R"({"access_token":"a","expires_in":18446744073709551615})", "a",
                   std::nullopt, 3600s},
        AnswerCase{"beyond_the_clock", R"({"access_token":"a","expires_in":9000000000000})", "a", std::nullopt,
                   3600s},
        AnswerCase{"refresh_not_text", R"({"access_token":"a","refresh_token":5})", "a", std::nullopt, 3600s},
        AnswerCase{"error_answer", R"({"error":"invalid_grant"})", std::nullopt, std::nullopt, 0s},
        AnswerCase{"token_not_text", R"({"access_token":12})", std::nullopt, std::nullopt, 0s},
        AnswerCase{"not_an_object", R"(["access_token"])", std::nullopt, std::nullopt, 0s}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClientCase {
    const char* name;
    // In the four inputs a null pointer means the switch is not set.
    const char* google_id;
    const char* google_secret;
    const char* microsoft_id;
    const char* outlook_id;
    std::string want_google_id, want_google_secret, want_microsoft_id;
};

class ClientSettings : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientSettings, TheUsersClientOverTheBuiltInClient) {
    const auto& c = GetParam();
    // Keeps unset apart from set: a null pointer becomes an empty optional, and any string,
    // whatever its content, becomes a value.
    auto given = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    integrations::CalendarSwitches set;
    set.google_client_id = given(c.google_id);
    set.google_client_secret = given(c.google_secret);
    set.microsoft_client_id = given(c.microsoft_id);
    set.outlook_client_id = given(c.outlook_id);
    // Has to be in place before the ids are asked for, and stays in force until the end of the
    // test.
    test::ScopedSwitches clients(set);
    // The fallback values; each is distinct, so a result shows whether it came from a switch or
    // from here.
    const oauth::OAuthSettings settings{.google_client_id = "builtin-g",
                                        .google_client_secret = "builtin-s",
                                        .microsoft_client_id = "builtin-m"};
    // Both ids are known providers, so the pointers are used without a check.
    const auto& google = *oauth::find_provider(kGoogleCalendarDirect);
    const auto& microsoft = *oauth::find_provider(kOutlookCalendarDirect);
    EXPECT_EQ(oauth::client_id(google, settings), c.want_google_id);
    EXPECT_EQ(oauth::client_secret(google, settings), c.want_google_secret);
    EXPECT_EQ(oauth::client_id(microsoft, settings), c.want_microsoft_id);
    // Holds in every case, also when a Google secret is set: the Microsoft client has no secret,
    // in line with its renewal form, which sends none.
    EXPECT_EQ(oauth::client_secret(microsoft, settings), std::nullopt);
}

// Microsoft's id has two switches. `outlook_client_id` counts when it stands alone, giving o, and
// loses when both are set, giving m. The last case shows that the choice between the two comes
// before the fallback: once the Microsoft switch is set, the other is not consulted, and the
// result is the built-in id and not o.
INSTANTIATE_TEST_SUITE_P(
    Environment, ClientSettings,
    ::testing::Values(ClientCase{"none_set", nullptr, nullptr, nullptr, nullptr, "builtin-g", "builtin-s", "builtin-m"},
                      ClientCase{"all_set", "g", "s", "m", "o", "g", "s", "m"},
                      ClientCase{"empty_google_values", "", "", nullptr, nullptr, "builtin-g", "builtin-s", "builtin-m"},
                      ClientCase{"outlook_alone", nullptr, nullptr, nullptr, "o", "builtin-g", "builtin-s", "o"},
                      ClientCase{"empty_microsoft_outranks_outlook", nullptr, nullptr, "", "o", "builtin-g",
                                 "builtin-s", "builtin-m"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::integrations
