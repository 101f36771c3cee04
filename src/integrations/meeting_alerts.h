// Meeting alerts: a calendar meeting prep (a `meeting_prep` row with a scheduled start and
// is_likely_meeting = 1) raises one "soon" alert up to 120 s before its start and one
// "starting" alert up to 300 s after it, each at most once. An alert goes to the page as
// "meeting-alert:due" and to the desktop as a notification; every pass then rebuilds the tray.
// The worker runs a pass at once and then 60 s after each pass ends; the page runs one more
// whenever the main window gains focus.
//
// Table `meeting_alert_state`, one row per (prep_id, alert_kind), never deleted:
//   absent --pass raises the alert (fired_at)--> fired --dismiss_alert (dismissed_at)--> fired+dismissed
//   absent --dismiss_alert (dismissed_at)--> dismissed
// Any present row is final: the pair never raises again. Insert-or-ignore on the primary key
// is what keeps an alert single when passes overlap.
//
// Also here: what the tray shares (the current meeting, the clock label, clipped titles) and
// the background start of a recording that the tray's start item asks for.
//
// Thread rule: every function is safe from any thread; each pass opens its own Database.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/runtime.h"
#include "core/time.h"

namespace qv {
class Clock;
class EventSink;
}  // namespace qv
namespace qv::db {
class Database;
}

namespace qv::integrations::alerts {

inline constexpr std::string_view kSoon = "soon";
inline constexpr std::string_view kStarting = "starting";

struct MeetingAlert {
    std::string prep_id;
    std::string title;
    std::string alert_kind;            // kSoon or kStarting
    std::string scheduled_start_at;    // as stored
    std::optional<std::string> scheduled_end_at;
    std::optional<std::string> calendar_name;
    std::optional<std::string> meeting_location;
    std::int64_t starts_in_seconds = 0;   // negative once the meeting has started
    bool operator==(const MeetingAlert&) const = default;
};

// The eight keys in field order; absent values as null.
std::string meeting_alert_json(const MeetingAlert& alert);

// What a pass reaches outside the database.
struct AlertApp {
    EventSink* events = nullptr;   // "meeting-alert:due"; nothing is emitted when null
    // The desktop notification; empty: the shell's. Failures are ignored.
    std::function<void(std::string_view title, std::string_view body)> notify;
    // Rebuilds the tray from the pass's database (tray.h); empty: there is no tray. Errors ignored.
    std::function<Status(db::Database&)> refresh_tray;
    const Clock* clock = nullptr;   // null: the system clock
};

// Creates the table and its index when missing.
Status ensure_schema(db::Database& db);

// One pass on its own Database in `app_data_dir`; the number of alerts raised. The pairs of a
// pass are recorded in one transaction: when one insert fails none is kept and nothing is
// raised, so the next pass raises them all.
Result<std::size_t> run_due_alerts_for_app(const AlertApp& app, const std::filesystem::path& app_data_dir);

// Records a dismissal of the kind for the prep when the prep is in the active scope (an
// unknown prep changes nothing and is no error).
Status dismiss_alert(db::Database& db, std::string_view prep_id, std::string_view alert_kind);

// The earliest qualifying prep that starts no more than 5 minutes ago, however far ahead;
// dismissals do not matter. "soon" while its start lies ahead, else "starting" (an unreadable
// start counts as 0 s). An unreadable row (null id or title) is an error.
Result<std::optional<MeetingAlert>> current_meeting(db::Database& db, const Clock* clock = nullptr);

// A stored start: RFC 3339 with an offset, else "YYYY-MM-DD HH:MM:SS" in the local time zone
// when that local time names exactly one instant (not in a daylight-saving gap or repeat).
std::optional<SystemTime> parse_time(std::string_view text);
// The start as a local clock time, "9:05 AM"; the stored text when it cannot be read.
std::string time_label(const MeetingAlert& alert);
// The first 28 characters and "..." when the text is longer; never cuts inside a character.
std::string clipped(std::string_view text);

// Starts the worker: a pass at once, then 60 s after each pass ends, errors dropped. Only the
// first call in the process starts one; later calls answer an empty handle.
TaskHandle spawn_worker(Runtime& runtime, AlertApp app, std::filesystem::path app_data_dir);

// The background start of a recording, for the tray's start item: the page gets the same
// request as "recording:start-now" and normally starts the recording itself.
struct BackgroundStart {
    std::function<bool()> start_in_progress;
    std::function<bool()> has_current_session;
    std::function<bool()> is_recording;
    // title, prep id, microphone muted -> the new session id
    std::function<Result<std::string>(std::optional<std::string>, std::optional<std::string>, std::optional<bool>)>
        start_session;
    std::chrono::milliseconds page_grace{750};
    // Runs the check once the grace is over; empty: the runtime's timer, then its blocking pool.
    std::function<TaskHandle(std::chrono::milliseconds, std::function<void()>)> schedule;
};

// 750 ms later, unless a start is in progress, a session is current or recording is on, starts
// a session with the request's "title", "prep_id" and "mic_muted" (each only when of its JSON
// type). Returns at once; the outcome is only logged.
void start_recording_from_background(Runtime& runtime, BackgroundStart start, const nlohmann::json& request);

}  // namespace qv::integrations::alerts
