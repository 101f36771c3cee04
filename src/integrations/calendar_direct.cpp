/*
 * Reads the next 21 days of events from a Google or Microsoft calendar over HTTP and imports them
 * into the local store. Both providers take the same path through direct_read, and a constant
 * table supplies their names, messages and event mapper. The path loads the stored tokens, renews
 * the access token when it is near expiry, builds the address, opens a run, then fetches and
 * imports. An error before the run is opened is just returned; a later one also closes the run as
 * failed.
 */
#include "integrations/calendar_direct.h"

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/http_client.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "db/database.h"
#include "integrations/time_text.h"
#include "memory/account_secrets.h"

namespace qv::integrations {

namespace {

using nlohmann::json;
using oauth::Provider;
using oauth::ProviderKind;

// A token this close to expiry is renewed first, so it cannot lapse during the read's paged
// requests or under a clock a few minutes off the provider's.
constexpr auto kDirectRenewBefore = std::chrono::seconds(300);
constexpr auto kDirectWindow = std::chrono::seconds(1'814'400);   // 21 days
// One answer in memory; a calendar's first page is far below this.
constexpr std::size_t kDirectMaxEventsBytes = 16u << 20;

// What tells the two providers apart.
struct DirectApi {
    // Selects the address and query in direct_events_url; direct_renew goes by the Provider's own
    // kind instead, so the two must agree.
    ProviderKind kind;
    std::string_view calendar_name;
    // The key of the answer's top object that holds the array of events.
    std::string_view list_key;
    std::string_view refresh_failed;
    std::string_view fetch_failed;
    std::string_view api_error;
    std::string_view parse_failed;
    // Turns one element of that array into an event. It has no way to report an error, so fields
    // it cannot read are left unset.
    CalendarEvent (*map)(const json& item);
};

const DirectApi kGoogleApi{ProviderKind::Google,
                             "Google Calendar",
                             "items",
                             "Google token refresh failed: ",
                             "Failed to fetch Google calendar events: ",
                             "Google API error: ",
                             "Failed to parse Google calendar JSON: ",
                             google_event};
const DirectApi kGraphApi{ProviderKind::Microsoft,
                            "Outlook Calendar",
                            "value",
                            "Microsoft token refresh failed: ",
                            "Failed to fetch Outlook calendar events: ",
                            "Microsoft Graph API error: ",
                            "Failed to parse Microsoft Graph JSON: ",
                            graph_event};

std::unexpected<Error> direct_fail(std::string_view prefix, std::string_view cause) {
    return fail(std::string(prefix) + std::string(cause));
}

// A missing key, a null and a value of another type all give none. An empty string is returned as
// a set value, so callers that need text test for it separately.
std::optional<std::string> direct_text(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// No array gives none, while an empty array gives 0, so "not stated" and "nobody" stay distinct.
std::optional<std::int64_t> direct_count(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return std::nullopt;
    return static_cast<std::int64_t>(it->size());
}

// Returns a reference into `object`, or to a shared null when the key is missing, so lookups can
// be chained without checks between them. The reference is valid just as long as the object passed
// in, which therefore must not be a temporary.
const json& direct_member(const json& object, const char* key) {
    static const json kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// An empty string stands for a token that is not there.
struct DirectTokens {
    std::string access;
    std::string refresh;
};

// The source's tokens from the secret store; those an earlier version kept in the metadata are
// used when the store has no access token, and moved into the store.
Result<DirectTokens> direct_tokens(db::Database& db, std::string_view source_id, const json& metadata) {
    auto secrets = memory::account_secrets();
    auto access = secrets->read(oauth::access_token_key(source_id));
    if (!access) return std::unexpected(access.error());
    auto refresh = secrets->read(oauth::refresh_token_key(source_id));
    if (!refresh) return std::unexpected(refresh.error());
    DirectTokens tokens{access->value_or(""), refresh->value_or("")};
    // Once the store has an access token the metadata is not consulted, not even for a missing
    // refresh token.
    if (!tokens.access.empty()) return tokens;

    auto legacy_access = direct_text(metadata, "access_token");
    // The access token is empty here, but a refresh token from the store may still be set, and
    // direct_read can renew with it.
    if (!legacy_access || legacy_access->empty()) return tokens;
    tokens.access = *legacy_access;
    auto legacy_refresh = direct_text(metadata, "refresh_token");
    // The refresh token kept beside the old access token replaces the store's, so that the two
    // belong together. Without one, the store's stays.
    if (legacy_refresh) tokens.refresh = *legacy_refresh;
    // The metadata lets go of the tokens only once the store holds them: a failed move keeps both.
    const bool moved = log_if_failed(secrets->store(oauth::access_token_key(source_id), tokens.access),
                                     "[integrations] Moving a stored access token") &&
                       (!legacy_refresh ||
                        log_if_failed(secrets->store(oauth::refresh_token_key(source_id), tokens.refresh),
                                      "[integrations] Moving a stored refresh token"));
    if (moved)
        log_if_failed(merge_source_metadata(db, source_id, json::object(), {"access_token", "refresh_token"}),
                      "[integrations] Removing moved tokens from the source metadata");
    // The tokens are returned even when the move failed, so this read can go on; the failure is
    // just logged.
    return tokens;
}

// An expiry that is missing, empty or unreadable counts as due. At 12:00:00 a token that expires
// at 12:04:59 is renewed, and one that expires at 12:05:00 is used as it is.
bool direct_needs_renewal(const json& metadata, SystemTime now) {
    auto expires = direct_text(metadata, "expires_at");
    if (!expires || expires->empty()) return true;
    auto at = parse_rfc3339(*expires);
    return !at || *at < now + kDirectRenewBefore;
}

// A new access token, or the stored one when the provider refuses; an error only when the
// request could not be made.
Result<std::string> direct_renew(db::Database& db, const Provider& provider, const DirectApi& api,
                                 const DirectReadOptions& options, const DirectTokens& tokens, SystemTime now) {
    auto endpoint = oauth::token_endpoint(provider, options.settings);
    if (!endpoint) return direct_fail(api.refresh_failed, endpoint.error().message());
    oauth::FormFields fields{{"client_id", oauth::client_id(provider, options.settings)}};
    if (auto secret = oauth::client_secret(provider, options.settings)) fields.emplace_back("client_secret", *secret);
    fields.emplace_back("refresh_token", tokens.refresh);
    fields.emplace_back("grant_type", "refresh_token");
    if (provider.kind == ProviderKind::Microsoft) fields.emplace_back("redirect_uri", std::string(oauth::kRedirectUri));
    auto reply = oauth::post_token_form(*endpoint, fields);
    if (!reply) return direct_fail(api.refresh_failed, reply.error());

    std::optional<oauth::TokenAnswer> answer;
    // A 2xx reply whose body cannot be read as a token answer leaves `answer` unset and is handled
    // like a refusal.
    if (reply->status >= 200 && reply->status <= 299) {
        if (auto body = parse_json(reply->body)) answer = oauth::read_token_answer(*body, now);
    }
    if (!answer) {
        qv::log("[integrations] {} refused to renew the access token (status {}); reading with the stored one",
                provider.name, reply->status);
        // Renewal starts 300 seconds early, so the stored token may still be accepted. If there is
        // none, this is an empty string and direct_read asks the user to sign in again.
        return tokens.access;
    }
    // Failures to save are logged and do not stop the read, since the new token is already in hand
    // and is returned below.
    auto secrets = memory::account_secrets();
    log_if_failed(secrets->store(oauth::access_token_key(provider.source_id), answer->access_token),
                  "[integrations] Storing a renewed access token");
    // The next read's direct_needs_renewal goes by this expiry. Without it the old time would stay
    // in the metadata and the token would be renewed again.
    log_if_failed(merge_source_metadata(db, provider.source_id, json{{"expires_at", answer->expires_at}}),
                  "[integrations] Recording a renewed token's expiry");
    // Microsoft may replace the refresh token at each renewal, so the new one is kept for the
    // next. For Google the stored one stays in use, whatever the answer holds.
    if (provider.kind == ProviderKind::Microsoft && answer->refresh_token)
        log_if_failed(secrets->store(oauth::refresh_token_key(provider.source_id), *answer->refresh_token),
                      "[integrations] Storing a rotated refresh token");
    return answer->access_token;
}

Result<std::string> direct_events_url(const DirectApi& api, const DirectReadOptions& options, SystemTime now) {
    const std::string start = to_rfc3339_utc(now);
    const std::string end = to_rfc3339_utc(now + kDirectWindow);
    std::string url;
    if (api.kind == ProviderKind::Google) {
        // Google accepts ordering by startTime only together with singleEvents, which also splits
        // a recurring meeting into its occurrences; the two parameters must stay together.
        url = options.settings.google_calendar_host + "/calendar/v3/calendars/primary/events?" +
              oauth::form_encode({{"timeMin", start}, {"timeMax", end}, {"singleEvents", "true"}, {"orderBy", "startTime"}});
    } else {
        // The $select list names the fields graph_event reads. A field newly read there must be
        // added here too, or Graph leaves it out of the answer.
        url = options.settings.microsoft_graph_host + "/v1.0/me/calendarView?" +
              oauth::form_encode({{"startDateTime", start},
                                  {"endDateTime", end},
                                  {"$select", "id,subject,bodyPreview,start,end,location,attendees,onlineMeeting"}});
    }
    // The host part comes from the settings, so the finished address is checked before it is used.
    if (auto ok = check_url(url); !ok) return std::unexpected(ok.error());
    return url;
}

// Step 8 onwards: the event request and the import. The message of a failed request.
Result<LocalImportResult> direct_fetch(db::Database& db, const Provider& provider, const DirectApi& api,
                                       const std::string& url, const std::string& access, std::string_view run_id) {
    // The host is configurable and the request carries the access token, so the address is tested
    // before a client is even created.
    if (!bearer_address_allowed(url))
        return direct_fail(api.fetch_failed, "credentials are sent only to https or loopback addresses");
    // The token is put into a header as it stands. The message for an unusable one does not repeat
    // it.
    if (auto ok = check_header_value(access); !ok) return direct_fail(api.fetch_failed, "unusable access token");
    auto client = HttpsClient::create(oauth::kProviderLimits);
    if (!client) return direct_fail(api.fetch_failed, client.error().message());
    auto reply = client->get(url, {{"Authorization", "Bearer " + access}, {"Accept", "application/json"}},
                             kDirectMaxEventsBytes);
    if (!reply) return direct_fail(api.fetch_failed, reply.error().message);
    // The provider's answer body becomes the error text, which direct_read also records with the
    // failed run.
    if (reply->status < 200 || reply->status > 299) return direct_fail(api.api_error, reply->body);
    auto body = parse_json(reply->body);
    if (!body) return direct_fail(api.parse_failed, oauth::parse_error_text(body.error()));

    std::vector<CalendarEvent> events;
    // The temporary key string lives until the end of this statement, which is enough for the
    // lookup. `list` refers into `body`, so `body` must stay alive and unchanged through the loop.
    const json& list = direct_member(*body, std::string(api.list_key).c_str());
    // A 2xx answer without the array leads to an import of no events, not to an error. An element
    // that is not an object becomes an event with just its calendar name set.
    if (list.is_array()) {
        events.reserve(list.size());
        for (const auto& item : list) events.push_back(api.map(item));
    }
    // After a success direct_read does not touch the run again. An error returned from here takes
    // the same way out as a failed request, and the run is closed as failed.
    return finish_calendar_import(db, run_id, provider.source_id, events);
}

Result<LocalImportResult> direct_read(db::Database& db, const DirectApi& api, std::string_view source_id,
                                      const DirectReadOptions& options) {
    // The result is dereferenced unchecked, so source_id must be one that find_provider knows, and
    // it must belong to the same provider as `api`.
    const Provider& provider = *oauth::find_provider(source_id);
    // One reading of the clock serves the expiry test, the renewed token's expiry and the event
    // window, so they agree with each other.
    const SystemTime now = options.clock ? options.clock->system_now() : std::chrono::system_clock::now();

    auto metadata = source_metadata(db, source_id);
    if (!metadata) return std::unexpected(metadata.error());
    auto tokens = direct_tokens(db, source_id, *metadata);
    if (!tokens) return std::unexpected(tokens.error());

    std::string access = tokens->access;
    // Without a refresh token an expired access token is still tried, and the provider's refusal
    // then comes back as the API error.
    if (direct_needs_renewal(*metadata, now) && !tokens->refresh.empty()) {
        auto renewed = direct_renew(db, provider, api, options, *tokens, now);
        if (!renewed) return std::unexpected(renewed.error());
        access = std::move(*renewed);
    }
    // Reached with nothing in hand when no access token is stored and renewal was either not
    // possible or refused.
    if (access.empty()) return fail("No valid access token available. Please re-authenticate.");

    // Built before the run is opened, so a bad address in the settings leaves no run behind.
    auto url = direct_events_url(api, options, now);
    if (!url) return std::unexpected(url.error());
    auto run_id = start_run(db, source_id, "calendar");
    if (!run_id) return std::unexpected(run_id.error());

    auto result = direct_fetch(db, provider, api, *url, access, *run_id);
    if (!result) {
        // The run would otherwise stay "running" for good.
        log_if_failed(finish_run(db, *run_id, "failed", RunCounts{.failure_count = 1},
                                 json::array({result.error().message()})),
                      "[integrations] Closing a failed calendar run");
    }
    // The caller gets the error of the read itself, even if closing the run failed as well.
    return result;
}

}  // namespace

CalendarEvent google_event(const json& item) {
    const json& start = direct_member(item, "start");
    const json& end = direct_member(item, "end");
    CalendarEvent event{.uid = direct_text(item, "id"),
                        .title = direct_text(item, "summary"),
                        .calendar = std::string(kGoogleApi.calendar_name),
                        .start_at = direct_text(start, "dateTime"),
                        .end_at = direct_text(end, "dateTime"),
                        .location = direct_text(item, "location"),
                        .notes = direct_text(item, "description"),
                        .attendee_count = direct_count(item, "attendees"),
                        .video_url = direct_text(item, "hangoutLink")};
    // An event without a summary shows its description as the title; the notes keep it too. With
    // neither, the title stays unset.
    if (!event.title) event.title = event.notes;
    // All-day events carry `date` in place of `dateTime`. Google's end date is exclusive: an event
    // on the 5th alone starts on the 5th and ends on the 6th, and both are passed on as plain
    // dates.
    if (!event.start_at) event.start_at = direct_text(start, "date");
    if (!event.end_at) event.end_at = direct_text(end, "date");
    return event;
}

CalendarEvent graph_event(const json& item) {
    // Graph gives UTC without a zone mark; the zone named beside it is not read.
    auto utc = [](std::optional<std::string> time) {
        // "T09:00:00.0000000" becomes "T09:00:00.0000000Z". A time that already ends in Z is left
        // alone, and an unset one stays unset.
        if (time && !time->ends_with('Z')) *time += 'Z';
        return time;
    };
    // Location and online meeting are nested objects that may be missing or null; direct_member
    // then yields null and the field is left unset. Unlike google_event, nothing stands in for a
    // missing title.
    return CalendarEvent{.uid = direct_text(item, "id"),
                         .title = direct_text(item, "subject"),
                         .calendar = std::string(kGraphApi.calendar_name),
                         .start_at = utc(direct_text(direct_member(item, "start"), "dateTime")),
                         .end_at = utc(direct_text(direct_member(item, "end"), "dateTime")),
                         .location = direct_text(direct_member(item, "location"), "displayName"),
                         .notes = direct_text(item, "bodyPreview"),
                         .attendee_count = direct_count(item, "attendees"),
                         .video_url = direct_text(direct_member(item, "onlineMeeting"), "joinUrl")};
}

// Each entry point pairs a provider table with its source id; a mismatched pair would send one
// provider's token to the other's address.
Result<LocalImportResult> scan_google_calendar_direct(db::Database& db, const DirectReadOptions& options) {
    return direct_read(db, kGoogleApi, kGoogleCalendarDirect, options);
}

Result<LocalImportResult> scan_outlook_calendar_direct(db::Database& db, const DirectReadOptions& options) {
    return direct_read(db, kGraphApi, kOutlookCalendarDirect, options);
}

}  // namespace qv::integrations
