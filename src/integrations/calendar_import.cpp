#include "integrations/calendar_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log_failure.h"
#include "core/quoted_text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/preps.h"

#ifndef QV_ZOOM_MEETING_HOST
#define QV_ZOOM_MEETING_HOST ""
#endif
#ifndef QV_GOOGLE_MEET_MEETING_HOST
#define QV_GOOGLE_MEET_MEETING_HOST ""
#endif
#ifndef QV_TEAMS_MEETING_HOST
#define QV_TEAMS_MEETING_HOST ""
#endif
#ifndef QV_WEBEX_MEETING_HOST
#define QV_WEBEX_MEETING_HOST ""
#endif

namespace qv::integrations {
namespace {

constexpr std::string_view kCalendarEventKind = "calendar_event";
constexpr std::string_view kMeetingPrepKind = "meeting_prep";

// One lock per source id for the life of the process: a handful of ids, never removed.
std::mutex& calendar_source_lock(std::string_view source_id) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
    std::lock_guard hold(guard);
    auto it = locks.find(source_id);
    if (it == locks.end()) it = locks.emplace(std::string(source_id), std::make_unique<std::mutex>()).first;
    return *it->second;
}

bool calendar_has_visible(const std::optional<std::string>& text) {
    return text && !trim_unicode(*text).empty();
}

// What one event did to the counters.
struct CalendarEventOutcome {
    bool imported = false;
    bool prep = false;
    bool updated = false;                    // an event imported before changed
    std::optional<std::string> cancelled;    // the title of an event the store now holds cancelled
};

// A cancelled event: its prep, while still a plan, is marked so (the alerts and the tray pass
// it over) and its item takes the cancellation's hash and metadata but keeps its title, which
// the message names (a cancellation's own is often "Canceled: ..."). One never imported is not
// recorded: nothing of it is shown.
Result<std::optional<std::string>> calendar_cancel_event(db::Database& db, std::string_view source_id,
                                                         std::string_view key, const std::optional<ItemMapping>& stored,
                                                         const nlohmann::json& metadata, std::string_view hash) {
    if (!stored || (stored->content_hash && *stored->content_hash == hash)) return std::optional<std::string>();
    const std::string mapped_id = stored->mapped_id.value_or("");
    if (!mapped_id.empty()) {
        auto scope = db.current_local_scope();
        if (!scope) return std::unexpected(scope.error());
        if (auto done = db.execute("UPDATE meeting_prep SET status = 'cancelled' WHERE id = ?1 AND local_scope = ?2 AND "
                                   "status = 'prep'",
                                   {mapped_id, *scope});
            !done)
            return std::unexpected(done.error());
    }
    if (auto done = db.execute("UPDATE local_source_items SET content_hash = ?3, mapped_kind = ?4, metadata_json = ?5, "
                               "imported_at = datetime('now') WHERE source_id = ?1 AND external_id = ?2",
                               {source_id, key, hash, mapped_id.empty() ? kCancelledEventKind : kMeetingPrepKind,
                                dump_json(metadata)});
        !done)
        return std::unexpected(done.error());
    auto title = db.query_one("SELECT COALESCE(title, '') FROM local_source_items WHERE source_id = ?1 AND external_id = ?2",
                              {source_id, key}, [](const db::Statement& row) { return row.text(0); });
    if (!title) return std::unexpected(title.error());
    return std::optional<std::string>(title->value_or(""));
}

Result<std::string> calendar_new_prep(db::Database& db, std::string_view source_id, std::string_view key,
                                      std::string_view title, const CalendarEvent& event,
                                      std::optional<std::string_view> goal) {
    std::string id = new_uuid_v4();
    std::optional<std::string_view> topics;
    if (event.calendar) topics = *event.calendar;
    if (auto made = db::create_meeting_prep(db, id, title, std::nullopt, topics, goal); !made)
        return std::unexpected(made.error());
    if (auto written = upsert_calendar_prep(db, id, source_id, key, title, event, goal); !written)
        return std::unexpected(written.error());
    return id;
}

Result<CalendarEventOutcome> calendar_import_event(db::Database& db, std::string_view source_id, std::string_view key,
                                           std::string_view title, const CalendarEvent& event, bool likely,
                                           const nlohmann::json& metadata, std::string_view hash) {
    std::optional<std::string_view> goal;
    if (calendar_has_visible(event.notes)) goal = *event.notes;

    auto stored = source_item_mapping(db, source_id, key);
    if (!stored) return std::unexpected(stored.error());
    // Filed by an earlier import under the key its source built then: filed anew under this one.
    if (!*stored && event.former_uid && *event.former_uid != key) {
        auto former = source_item_mapping(db, source_id, *event.former_uid);
        if (!former) return std::unexpected(former.error());
        if (*former) {
            auto moved = rekey_source_item(db, source_id, *event.former_uid, key);
            if (!moved) return std::unexpected(moved.error());
            if (*moved) stored = std::move(former);
        }
    }
    if (event.cancelled) {
        auto cancelled = calendar_cancel_event(db, source_id, key, *stored, metadata, hash);
        if (!cancelled) return std::unexpected(cancelled.error());
        return CalendarEventOutcome{.cancelled = std::move(*cancelled)};
    }

    auto record = [&](std::string_view kind, std::optional<std::string_view> prep_id) {
        return record_source_item(db,
                                  SourceItem{.source_id = source_id,
                                             .external_id = key,
                                             .source_type = "calendar",
                                             .item_type = kCalendarEventKind,
                                             .title = title,
                                             .source_path = std::nullopt,
                                             .content_hash = hash,
                                             .mapped_kind = kind,
                                             .mapped_id = prep_id},
                                  metadata);
    };
    auto rewrite = [&](std::string_view kind, std::optional<std::string_view> prep_id) {
        return update_source_item(db, source_id, key, title, hash, kind, prep_id, metadata);
    };

    CalendarEventOutcome outcome;
    if (!*stored) {
        if (!likely) {
            auto inserted = record(kCalendarEventKind, std::nullopt);
            if (!inserted) return std::unexpected(inserted.error());
            outcome.imported = *inserted;
            return outcome;
        }
        auto prep_id = calendar_new_prep(db, source_id, key, title, event, goal);
        if (!prep_id) return std::unexpected(prep_id.error());
        auto inserted = record(kMeetingPrepKind, *prep_id);
        if (!inserted) return std::unexpected(inserted.error());
        outcome.imported = *inserted;
        outcome.prep = true;
        return outcome;
    }

    const std::string mapped_id = (*stored)->mapped_id.value_or("");
    const bool unchanged = (*stored)->content_hash && *(*stored)->content_hash == hash;
    outcome.updated = !unchanged;
    if (!likely) {
        if (unchanged) return outcome;
        std::optional<std::string_view> keep;
        if (!mapped_id.empty()) keep = mapped_id;
        if (auto done = rewrite(kCalendarEventKind, keep); !done) return std::unexpected(done.error());
        return outcome;
    }
    if (mapped_id.empty()) {
        auto prep_id = calendar_new_prep(db, source_id, key, title, event, goal);
        if (!prep_id) return std::unexpected(prep_id.error());
        if (auto done = rewrite(kMeetingPrepKind, *prep_id); !done) return std::unexpected(done.error());
        outcome.prep = true;
        return outcome;
    }
    if (auto done = upsert_calendar_prep(db, mapped_id, source_id, key, title, event, goal); !done)
        return std::unexpected(done.error());
    if (unchanged) return outcome;
    if (auto done = rewrite(kMeetingPrepKind, mapped_id); !done) return std::unexpected(done.error());
    outcome.prep = true;
    return outcome;
}

// Calendar names that show something, in byte order without repeats.
std::vector<std::string> calendar_names(const std::vector<CalendarEvent>& events) {
    std::vector<std::string> names;
    for (const auto& event : events)
        if (calendar_has_visible(event.calendar)) names.push_back(*event.calendar);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// "Imported {} local calendar events.", what changed of what was imported before, the
// cancellations by title and, when the read could not give everything, what it left out or
// mended: the first three sentences or titles of each kind, then how many more there are.
std::string calendar_import_message(std::int64_t imported, std::int64_t updated,
                                    const std::vector<std::string>& cancelled, const CalendarReadGaps& gaps) {
    // The message is one line of the settings panel: more sentences bury the count, and the run's
    // errors keep them all.
    constexpr std::size_t kShown = 3;
    std::string message = fmt::format("Imported {} local calendar events.", imported);
    if (updated > 0) message += fmt::format(" Updated {} imported before.", updated);
    if (!cancelled.empty()) {
        std::vector<std::string> titles;
        for (std::size_t i = 0; i < cancelled.size() && i < kShown; ++i) titles.push_back(fmt::format("\"{}\"", cancelled[i]));
        message += fmt::format(" Cancelled {}: {}{}.", cancelled.size(), join(titles, ", "),
                               cancelled.size() > kShown ? fmt::format(" and {} more", cancelled.size() - kShown) : "");
    }
    for (const auto* list : {&gaps.failed, &gaps.left_out, &gaps.mended}) {
        for (std::size_t i = 0; i < list->size() && i < kShown; ++i) message += " " + (*list)[i];
        if (list->size() > kShown) message += fmt::format(" The run lists {} more.", list->size() - kShown);
    }
    return message;
}

}  // namespace

const VideoServiceHosts& VideoServiceHosts::configured() {
    static const VideoServiceHosts hosts{{QV_ZOOM_MEETING_HOST, QV_GOOGLE_MEET_MEETING_HOST, QV_TEAMS_MEETING_HOST,
                                          QV_WEBEX_MEETING_HOST}};
    return hosts;
}

std::vector<std::string> VideoServiceHosts::text_markers() const {
    std::vector<std::string> markers;
    for (const auto& host : hosts) {
        if (host.empty()) continue;
        const auto dot = host.rfind('.');
        markers.push_back(dot == std::string::npos || dot == 0 ? host : host.substr(0, dot));
    }
    return markers;
}

std::vector<std::string> VideoServiceHosts::link_markers() const {
    std::vector<std::string> markers;
    for (const auto& host : hosts)
        if (!host.empty()) markers.push_back(host + "/");
    return markers;
}

std::string calendar_event_key(const CalendarEvent& event) {
    if (event.uid) return *event.uid;
    const std::string title(trim_unicode(event.title.value_or(std::string(kUntitledMeeting))));
    const std::string start = event.start_at ? fmt::format("Some({})", quoted_text(*event.start_at)) : "None";
    return stable_hash(title + start);
}

bool is_likely_meeting(const CalendarEvent& event, const VideoServiceHosts& hosts) {
    const std::string_view location = event.location ? trim_unicode(*event.location) : std::string_view();
    if (!location.empty()) return true;
    if (event.attendee_count && *event.attendee_count >= 1) return true;
    const std::string haystack =
        to_lower_full(fmt::format("{}\n{}\n{}", location, event.notes.value_or(""), event.video_url.value_or("")));
    for (const auto& marker : hosts.text_markers())
        if (haystack.find(marker) != std::string::npos) return true;
    if (!event.calendar) return false;
    const std::string calendar = to_lower_full(*event.calendar);
    for (std::string_view word : {"work", "exchange", "company"})
        if (calendar.find(word) != std::string::npos) return true;
    return false;
}

namespace {

nlohmann::json calendar_metadata_value(const CalendarEvent& event, bool likely_meeting) {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json();
    };
    nlohmann::json metadata = nlohmann::json::object();
    metadata["attendee_count"] = event.attendee_count ? nlohmann::json(*event.attendee_count) : nlohmann::json();
    metadata["calendar"] = text_or_null(event.calendar);
    metadata["end_at"] = text_or_null(event.end_at);
    metadata["likely_meeting"] = likely_meeting;
    metadata["location"] = text_or_null(event.location);
    metadata["notes"] = text_or_null(event.notes);
    metadata["start_at"] = text_or_null(event.start_at);
    metadata["video_url"] = text_or_null(event.video_url);
    return metadata;
}

}  // namespace

std::string calendar_event_metadata(const CalendarEvent& event, bool likely_meeting) {
    return dump_json(calendar_metadata_value(event, likely_meeting));
}

Result<LocalImportResult> finish_calendar_import(db::Database& db, std::string_view run_id,
                                                 std::string_view source_id,
                                                 const std::vector<CalendarEvent>& events,
                                                 const CalendarReadGaps& gaps, const VideoServiceHosts& hosts) {
    // Without it two imports of one source could both find no item for a new event and both
    // make a prep for it.
    std::lock_guard serial(calendar_source_lock(source_id));

    std::int64_t imported = 0, preps = 0, failures = 0, updated = 0;
    std::vector<std::string> cancelled;
    for (const auto& event : events) {
        const std::string title(trim_unicode(event.title.value_or(std::string(kUntitledMeeting))));
        if (title.empty()) continue;
        const std::string key = calendar_event_key(event);
        const bool likely = is_likely_meeting(event, hosts);
        const nlohmann::json metadata = calendar_metadata_value(event, likely);
        // A cancellation often carries the very metadata of the event it cancels.
        const std::string hash = stable_hash(dump_json(metadata) + (event.cancelled ? "\ncancelled" : ""));
        // The event's prep and its item go in together: a failing step, or a kill, leaves neither,
        // so the next import neither finds a prep without its item nor makes that prep again.
        auto outcome = db.transaction(
            [&] { return calendar_import_event(db, source_id, key, title, event, likely, metadata, hash); },
            db::TxMode::Immediate);
        if (!outcome) {
            ++failures;
            continue;
        }
        imported += outcome->imported ? 1 : 0;
        preps += outcome->prep ? 1 : 0;
        updated += outcome->updated ? 1 : 0;
        if (outcome->cancelled) cancelled.push_back(*outcome->cancelled);
    }

    const auto given = static_cast<std::int64_t>(events.size());
    failures += static_cast<std::int64_t>(gaps.failed.size());
    nlohmann::json errors = nlohmann::json::array();
    for (const auto* list : {&gaps.failed, &gaps.left_out, &gaps.mended})
        for (const auto& sentence : *list) errors.push_back(sentence);
    if (auto done = finish_run(db, run_id, "completed",
                               RunCounts{.source_item_count = given,
                                         .imported_count = imported,
                                         .proposal_count = 0,
                                         .prep_count = preps,
                                         .failure_count = failures},
                               errors);
        !done)
        return std::unexpected(done.error());

    const bool desktop_calendar = source_id == kMacosCalendar;
    if (desktop_calendar) {
        nlohmann::json patch = {{"account_authority", "macOS Internet Accounts"},
                                {"calendars", calendar_names(events)}};
        // The list only informs the page; the import stands without it.
        log_if_failed(merge_source_metadata(db, source_id, patch), "[integrations] Recording the calendar names");
    }
    // A calendar that could not be read shows on the page by its name until a read gets it.
    const std::string failed = join(gaps.failed, " ");
    std::optional<std::string_view> last_error;
    if (!failed.empty()) last_error = failed;
    if (auto done = update_source_stats(db, source_id,
                                        SourceStats{.permission_status = desktop_calendar ? "granted" : "file_selected",
                                                    .status = "ready",
                                                    .item_count = given,
                                                    .imported_count = imported,
                                                    .proposal_count = 0,
                                                    .prep_count = preps,
                                                    .failure_count = failures,
                                                    .last_error = last_error});
        !done)
        return std::unexpected(done.error());

    return LocalImportResult{.run_id = std::string(run_id),
                             .source_id = std::string(source_id),
                             .imported_count = imported,
                             .proposal_count = 0,
                             .prep_count = preps,
                             .failure_count = failures,
                             .message = calendar_import_message(imported, updated, cancelled, gaps)};
}

Status upsert_calendar_prep(db::Database& db, std::string_view prep_id, std::string_view source_id,
                            std::string_view external_id, std::string_view title, const CalendarEvent& event,
                            std::optional<std::string_view> goal) {
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto changed = db.execute(
        "UPDATE meeting_prep SET title = ?3, goal = COALESCE(?4, goal), scheduled_start_at = ?5, "
        "scheduled_end_at = ?6, calendar_name = ?7, meeting_location = ?8, video_url = ?9, attendee_count = ?10, "
        "source_id = ?11, source_external_id = ?12, is_likely_meeting = 1, "
        "status = CASE status WHEN 'cancelled' THEN 'prep' ELSE status END WHERE id = ?1 AND local_scope = ?2",
        {prep_id, *scope, title, goal, event.start_at, event.end_at, event.calendar, event.location, event.video_url,
         event.attendee_count.value_or(0), source_id, external_id});
    if (!changed) return std::unexpected(changed.error());
    return {};
}

}  // namespace qv::integrations
