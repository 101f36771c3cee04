// Calendar events that became no meeting prep (no people, no place, no meeting link: a weekly
// sync, an all-day offsite) as the calendar view draws them. They are stored as source items of
// their calendar source (calendar_import.h); this reads them back.
//
//   auto events = integrations::list_calendar_events(db);
//
// An event is listed when its item has a start and no prep was made for it (an event that
// stopped being a likely meeting keeps its prep id, and the prep is what the calendar shows),
// unless it was cancelled.
// `all_day`: both ends at midnight UTC a whole number of days apart, which is how a calendar
// file's dates arrive (ics.h); such an event covers the dates from its start's up to, not
// including, its end's. Newest start first, at most kCalendarEventLimit.
//
// Thread rule: the caller's Database on the caller's thread; nothing is written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::db {
class Database;
}

namespace qv::integrations {

inline constexpr std::size_t kCalendarEventLimit = 2000;

struct CalendarEventRow {
    std::string id;          // the source item's
    std::string source_id;   // its calendar source
    std::string title;
    std::string start_at;
    std::optional<std::string> end_at;
    std::optional<std::string> calendar;
    std::optional<std::string> location;
    bool all_day = false;
    bool operator==(const CalendarEventRow&) const = default;
};

// Both "YYYY-MM-DDT00:00:00Z" and at least a day apart by whole days.
bool is_all_day_span(const std::string& start_at, const std::optional<std::string>& end_at);

Result<std::vector<CalendarEventRow>> list_calendar_events(db::Database& db);

}  // namespace qv::integrations
