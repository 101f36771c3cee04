// Calendar files (.ics, iCalendar) read by a small line reader of our own, not a full parser:
//
//   1. Unfolding: lines end at a line feed (a carriage return before it is dropped; the text
//      after the last one is a line when not empty). A line starting with a space or a tab
//      continues the previous one: its leading white space goes and the rest is appended with
//      nothing between. Every other line, trimmed, is a line of its own.
//   2. Events: from exactly "BEGIN:VEVENT" to exactly "END:VEVENT"; a BEGIN inside an open event
//      starts it over and an event still open at the end is dropped. Inside, "NAME;PARAMS:value"
//      puts value under NAME (exact case, parameters dropped, "\n" as a line feed, a later line
//      replaces an earlier one); ATTENDEE lines are counted under ATTENDEE_COUNT instead.
//      Nested components (alarms) share the event's map.
//   3. Times: DTSTART and DTEND with their TZID. A date-time in UTC ("Z"), in a named zone (the
//      file's VTIMEZONE, else the system's zone data, through libical) or floating (the
//      machine's local time) is written in UTC as "YYYY-MM-DDTHH:MM:SSZ"; basic and extended
//      forms are read. Dates, unknown zones and unreadable values go through ics_date_to_iso.
//
// An event without UID is known by the hash of its whole property map, so uids stay as earlier
// imports stored them only while the map is built exactly this way.
//
// Thread rule: pure functions but the import, which runs on the caller's Database.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "integrations/calendar_import.h"
#include "integrations/store.h"

namespace qv::db {
class Database;
}

namespace qv::integrations {

inline constexpr std::string_view kIcsCalendarName = "ICS import";

// Step 1 above.
std::vector<std::string> unfold_ics_lines(std::string_view text);

// Steps 2 and 3 over the file's text: its events in file order.
std::vector<CalendarEvent> read_ics_events(std::string_view text,
                                           const VideoServiceHosts& hosts = VideoServiceHosts::configured());

// A basic-form value cut by position: 15 characters or more (after trailing "Z"s are dropped)
// "YYYY-MM-DDTHH:MM:SSZ", exactly 8 "YYYY-MM-DDT00:00:00Z", anything else unchanged. Never
// fails; a cut inside a multi-byte character returns the value unchanged.
std::string ics_date_to_iso(std::string_view value);

// Reads the file at `path` into the source ics_files and hands its events to
// finish_calendar_import. A file that cannot be read (missing, no permission, not UTF-8) fails
// with "Failed to read .ics: <system text>", its run "failed" and the source "error".
Result<LocalImportResult> import_ics_path_data(db::Database& db, const std::filesystem::path& path);

}  // namespace qv::integrations
