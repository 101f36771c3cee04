#include "integrations/meeting_alerts.h"

#include <atomic>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/events.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/database.h"
#include "db/local_scope.h"
#include "integrations/time_text.h"
#include "shell/desktop_notification.h"

namespace qv::integrations::alerts {
namespace {

constexpr std::string_view kAlertSchema = R"(
CREATE TABLE IF NOT EXISTS meeting_alert_state (
    prep_id TEXT NOT NULL,
    alert_kind TEXT NOT NULL,
    fired_at TEXT,
    dismissed_at TEXT,
    action_taken_at TEXT,
    PRIMARY KEY (prep_id, alert_kind)
);
CREATE INDEX IF NOT EXISTS idx_meeting_alert_state_fired ON meeting_alert_state(fired_at DESC);
)";

// Qualifying preps: status 'prep', the scope ?1, a start, marked as a meeting. ?2 is now as
// SQLite UTC text, so the window and the seconds until the start use one clock.
constexpr std::string_view kCandidates =
    "SELECT id, title, scheduled_start_at, scheduled_end_at, calendar_name, meeting_location FROM meeting_prep "
    "WHERE status = 'prep' AND local_scope = ?1 AND scheduled_start_at IS NOT NULL "
    "AND COALESCE(is_likely_meeting, 0) = 1 "
    "AND datetime(scheduled_start_at) BETWEEN datetime(?2, '-10 minutes') AND datetime(?2, '+10 minutes') "
    "ORDER BY scheduled_start_at ASC LIMIT 20";
constexpr std::string_view kCurrent =
    "SELECT id, title, scheduled_start_at, scheduled_end_at, calendar_name, meeting_location FROM meeting_prep "
    "WHERE status = 'prep' AND local_scope = ?1 AND scheduled_start_at IS NOT NULL "
    "AND COALESCE(is_likely_meeting, 0) = 1 AND datetime(scheduled_start_at) >= datetime(?2, '-5 minutes') "
    "ORDER BY scheduled_start_at ASC LIMIT 1";

constexpr std::string_view kRecordFired =
    "INSERT OR IGNORE INTO meeting_alert_state (prep_id, alert_kind, fired_at) "
    "SELECT ?1, ?2, datetime('now') WHERE EXISTS (SELECT 1 FROM meeting_prep WHERE id = ?1 AND local_scope = ?3)";
constexpr std::string_view kRecordDismissed =
    "INSERT INTO meeting_alert_state (prep_id, alert_kind, dismissed_at) "
    "SELECT ?1, ?2, datetime('now') WHERE EXISTS (SELECT 1 FROM meeting_prep WHERE id = ?1 AND local_scope = ?3) "
    "ON CONFLICT (prep_id, alert_kind) DO UPDATE SET dismissed_at = excluded.dismissed_at";

// Keeps "Next: {title} at 9:05 AM" to one line of the tray menu; the tooltip shows the whole title.
constexpr std::size_t kClipChars = 28;

// The active scope; "local_legacy" when none is set or it cannot be read.
std::string alerts_scope(db::Database& db) {
    auto scope = db.active_local_scope();
    return scope && *scope ? **scope : std::string(db::kLocalLegacyScope);
}

SystemTime alerts_now(const Clock* clock) { return (clock ? *clock : SystemClock::instance()).system_now(); }

// The prep columns of kCandidates / kCurrent; an error when id, title or start is not text.
Result<MeetingAlert> alerts_read_row(const db::Statement& row) {
    auto id = row.get<std::string>(0);
    auto title = row.get<std::string>(1);
    auto start = row.get<std::string>(2);
    auto end = row.get<std::optional<std::string>>(3);
    auto calendar = row.get<std::optional<std::string>>(4);
    auto location = row.get<std::optional<std::string>>(5);
    if (!id) return std::unexpected(id.error());
    if (!title) return std::unexpected(title.error());
    if (!start) return std::unexpected(start.error());
    if (!end) return std::unexpected(end.error());
    if (!calendar) return std::unexpected(calendar.error());
    if (!location) return std::unexpected(location.error());
    return MeetingAlert{.prep_id = std::move(*id),
                        .title = std::move(*title),
                        .scheduled_start_at = std::move(*start),
                        .scheduled_end_at = std::move(*end),
                        .calendar_name = std::move(*calendar),
                        .meeting_location = std::move(*location)};
}

// Whole seconds from now to the start, truncated toward zero.
std::int64_t alerts_seconds_until(SystemTime start, SystemTime now) {
    return std::chrono::duration_cast<std::chrono::seconds>(start - now).count();
}

// "soon" from 0 to 120 s before the start, "starting" up to 300 s after it.
std::optional<std::string_view> alerts_kind_for(std::int64_t seconds) {
    if (seconds >= 0 && seconds <= 120) return kSoon;
    if (seconds >= -300 && seconds <= -1) return kStarting;
    return std::nullopt;
}

// The instant of a local "YYYY-MM-DD HH:MM:SS" when exactly one exists: each reading (standard
// and daylight time) counts only when it maps back to the same wall-clock fields.
std::optional<SystemTime> alerts_local_instant(std::string_view text) {
    if (text.size() != 19 || text[10] != ' ') return std::nullopt;
    auto fields_as_utc = parse_sqlite_utc(text);
    if (!fields_as_utc) return std::nullopt;
    const std::time_t field_secs = std::chrono::system_clock::to_time_t(*fields_as_utc);
    std::tm want{};
    gmtime_r(&field_secs, &want);
    std::optional<std::time_t> found;
    for (int dst : {0, 1}) {
        std::tm guess = want;
        guess.tm_isdst = dst;
        const std::time_t instant = std::mktime(&guess);
        std::tm back{};
        if (localtime_r(&instant, &back) == nullptr) continue;
        if (back.tm_year != want.tm_year || back.tm_mon != want.tm_mon || back.tm_mday != want.tm_mday ||
            back.tm_hour != want.tm_hour || back.tm_min != want.tm_min || back.tm_sec != want.tm_sec)
            continue;
        if (found && *found != instant) return std::nullopt;   // a repeated hour: two instants
        found = instant;
    }
    if (!found) return std::nullopt;   // a skipped hour: none
    return std::chrono::system_clock::from_time_t(*found);
}

void alerts_desktop_notify(std::string_view title, std::string_view body) {
    log_if_failed(shell::show_desktop_notification(title, body), "[alerts] Desktop notification");
}

// Set by the first spawn_worker of the process and never cleared.
std::atomic<bool> ALERT_WORKER_RUNNING{false};

}  // namespace

std::string meeting_alert_json(const MeetingAlert& a) {
    nlohmann::ordered_json j;
    j["prep_id"] = a.prep_id;
    j["title"] = a.title;
    j["alert_kind"] = a.alert_kind;
    j["scheduled_start_at"] = a.scheduled_start_at;
    j["scheduled_end_at"] = a.scheduled_end_at ? nlohmann::ordered_json(*a.scheduled_end_at) : nullptr;
    j["calendar_name"] = a.calendar_name ? nlohmann::ordered_json(*a.calendar_name) : nullptr;
    j["meeting_location"] = a.meeting_location ? nlohmann::ordered_json(*a.meeting_location) : nullptr;
    j["starts_in_seconds"] = a.starts_in_seconds;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status ensure_schema(db::Database& db) { return db.execute_batch(kAlertSchema); }

Result<std::size_t> run_due_alerts_for_app(const AlertApp& app, const std::filesystem::path& app_data_dir) {
    auto opened = db::Database::open(app_data_dir);
    if (!opened) return std::unexpected(opened.error());
    db::Database& db = *opened;
    if (auto schema = ensure_schema(db); !schema) return std::unexpected(schema.error());

    const SystemTime now = alerts_now(app.clock);
    const std::string scope = alerts_scope(db);
    auto rows = db.query(kCandidates, {scope, to_sqlite_utc(now)}, [](const db::Statement& row) {
        auto alert = alerts_read_row(row);
        return alert ? std::optional(std::move(*alert)) : std::nullopt;
    });
    if (!rows) return std::unexpected(rows.error());

    std::vector<MeetingAlert> due;
    for (auto& row : *rows) {
        if (!row) continue;
        auto start = parse_time(row->scheduled_start_at);
        if (!start) continue;
        row->starts_in_seconds = alerts_seconds_until(*start, now);
        auto kind = alerts_kind_for(row->starts_in_seconds);
        if (!kind) continue;
        row->alert_kind = std::string(*kind);
        due.push_back(std::move(*row));
    }

    // One transaction: a failed insert keeps none of the pass's pairs, so none is lost unsent.
    std::vector<MeetingAlert> raised;
    auto recorded = db.transaction(
        [&]() -> Status {
            for (const auto& alert : due) {
                auto added = db.execute(kRecordFired, {alert.prep_id, alert.alert_kind, scope});
                if (!added) return std::unexpected(added.error());
                if (*added > 0) raised.push_back(alert);
            }
            return {};
        },
        db::TxMode::Immediate);
    if (!recorded) return std::unexpected(recorded.error());

    for (const auto& alert : raised) {
        if (app.events) app.events->emit("meeting-alert:due", meeting_alert_json(alert));
        const std::string body = fmt::format("{} starts at {}", alert.title, time_label(alert));
        (app.notify ? app.notify : alerts_desktop_notify)("Qel meeting", body);
    }
    if (app.refresh_tray) log_if_failed(app.refresh_tray(db), "[tray] Refreshing after alerts");
    return raised.size();
}

Status dismiss_alert(db::Database& db, std::string_view prep_id, std::string_view alert_kind) {
    if (auto schema = ensure_schema(db); !schema) return schema;
    auto written = db.execute(kRecordDismissed, {prep_id, alert_kind, alerts_scope(db)});
    if (!written) return std::unexpected(written.error());
    return {};
}

Result<std::optional<MeetingAlert>> current_meeting(db::Database& db, const Clock* clock) {
    const SystemTime now = alerts_now(clock);
    auto row = db.query_one(kCurrent, {alerts_scope(db), to_sqlite_utc(now)}, alerts_read_row);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<MeetingAlert>{};
    MeetingAlert alert = std::move(**row);
    auto start = parse_time(alert.scheduled_start_at);
    alert.starts_in_seconds = start ? alerts_seconds_until(*start, now) : 0;
    // Unlike a pass, the start second itself already counts as started here.
    alert.alert_kind = std::string(alert.starts_in_seconds > 0 ? kSoon : kStarting);
    return std::optional(std::move(alert));
}

std::optional<SystemTime> parse_time(std::string_view text) {
    if (auto instant = parse_rfc3339(text)) return instant;
    return alerts_local_instant(text);
}

std::string time_label(const MeetingAlert& alert) {
    auto start = parse_time(alert.scheduled_start_at);
    if (!start) return alert.scheduled_start_at;
    const std::time_t secs = std::chrono::system_clock::to_time_t(*start);
    std::tm local{};
    localtime_r(&secs, &local);
    const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    return fmt::format("{}:{:02} {}", hour12, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

std::string clipped(std::string_view text) {
    if (utf8_length(text) <= kClipChars) return std::string(text);
    return std::string(take_utf8_chars(text, kClipChars)) + "...";
}

TaskHandle spawn_worker(Runtime& runtime, AlertApp app, std::filesystem::path app_data_dir) {
    if (ALERT_WORKER_RUNNING.exchange(true)) return {};
    // The worker's errors are only logged: the next pass comes 60 s later either way.
    return runtime.repeat_after_done(std::chrono::milliseconds(0), std::chrono::seconds(60),
                                     [app = std::move(app), dir = std::move(app_data_dir)] {
                                         log_if_failed(run_due_alerts_for_app(app, dir), "[alerts] Alert pass");
                                     });
}

void start_recording_from_background(Runtime& runtime, BackgroundStart start, const nlohmann::json& request) {
    auto text_of = [&request](const char* key) -> std::optional<std::string> {
        auto it = request.find(key);
        return it != request.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    std::optional<bool> muted;
    if (auto it = request.find("mic_muted"); it != request.end() && it->is_boolean()) muted = it->get<bool>();
    const auto grace = start.page_grace;
    auto schedule = std::move(start.schedule);
    auto check = [start = std::move(start), title = text_of("title"), prep_id = text_of("prep_id"), muted] {
        auto set = [](const std::function<bool()>& flag) { return flag && flag(); };
        if (set(start.start_in_progress) || set(start.has_current_session) || set(start.is_recording)) {
            qv::log("[tray] background start skipped — start already handled");
            return;
        }
        auto session = start.start_session(title, prep_id, muted);
        if (session) qv::log("[tray] background start_session -> session_id={}", *session);
        else qv::log("[tray] background start_session error: {}", session.error().message());
    };
    if (schedule) {
        (void)schedule(grace, std::move(check));
        return;
    }
    runtime.after(grace, [&runtime, check = std::move(check)] { runtime.post_blocking(check); });
}

}  // namespace qv::integrations::alerts
