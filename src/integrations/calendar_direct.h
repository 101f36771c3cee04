// Reading the direct calendars once the user signed in (oauth.h): the primary Google calendar
// through the Google Calendar API and the Outlook calendar through Microsoft Graph. One read:
//
//   metadata -> tokens (the secret store; tokens an earlier version left in the metadata are
//   moved there) -> renew when under 300 s remain and a refresh token exists -> open a run
//   -> GET the next 21 days with the bearer token -> events -> finish_calendar_import
//
// A renewal the provider refuses is passed over: the read goes on with the stored token, and
// the provider's refusal of that is what gets reported. A failed event request finishes its run
// "failed" with the message as its one error. Only the first page of events is read.
//
// Thread rule: runs on the caller's Database and blocks for at most two provider requests
// (each bounded by oauth::kProviderLimits).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "integrations/calendar_import.h"
#include "integrations/oauth.h"
#include "integrations/store.h"

namespace qv::integrations {

struct DirectReadOptions {
    oauth::OAuthSettings settings = oauth::OAuthSettings::configured();
    const Clock* clock = nullptr;   // null: the system clock
};

// The LocalImportResult of finish_calendar_import, or the failing step's message.
Result<LocalImportResult> scan_google_calendar_direct(db::Database& db, const DirectReadOptions& options = {});
Result<LocalImportResult> scan_outlook_calendar_direct(db::Database& db, const DirectReadOptions& options = {});

// One element of Google's `items` and of Graph's `value` as an event; a field that is missing
// or of another kind is absent.
CalendarEvent google_event(const nlohmann::json& item);
CalendarEvent graph_event(const nlohmann::json& item);

}  // namespace qv::integrations
