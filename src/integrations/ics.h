// Calendar files (.ics, iCalendar, RFC 5545) read by a small line reader of our own, not a full
// parser (the format's pieces are in ics_format.h):
//
//   1. Unfolding: lines end at a line feed (a carriage return before it is dropped; the text
//      after the last one is a line when not empty). A line starting with a space or a tab
//      continues the last line that is not blank: that one character goes and the rest is
//      appended, so a line folded at a blank keeps it, and blank lines between the two go (an
//      exporter that doubled its line ends). Each whole line is then trimmed at both ends.
//   2. Events: from "BEGIN:VEVENT" to "END:VEVENT" (names in any case, as everywhere in the
//      format); a BEGIN inside an open event starts it over and an event still open at the end
//      is dropped. Inside, "NAME;PARAMS:value" (split at the first colon outside quotes) puts
//      value under NAME (parameters dropped, a later line replaces an earlier one); ATTENDEE
//      lines are counted under ATTENDEE_COUNT instead. The event's fields and its uid come from
//      its own lines, never from those of a component inside it (an alarm's DESCRIPTION,
//      SUMMARY, ATTENDEE or UID); the map a uid-less event is hashed over takes every line.
//      SUMMARY, LOCATION and DESCRIPTION have their text escapes undone. An override of one
//      occurrence (RECURRENCE-ID) is an event of its own beside its series: its uid is the
//      series' UID, "#" and the RECURRENCE-ID value. SEQUENCE is the event's revision (a later
//      copy of a changed or cancelled event has a higher one). An event cancelled (STATUS:CANCELLED, or a
//      file whose METHOD is CANCEL) is handed over as cancelled. The join link is the one a
//      calendar keeps apart (X-MICROSOFT-SKYPETEAMSMEETINGURL, X-GOOGLE-CONFERENCE, CONFERENCE),
//      else URL when it is a meeting link, else the first meeting link of LOCATION, else of
//      DESCRIPTION (VideoServiceHosts::first_meeting_link: a room, not a download or help page;
//      a redirect's target), without the markup, quotes or angle brackets around it.
//   3. Times: DTSTART and DTEND (or DTSTART and DURATION) with their TZID, read by
//      calendar_zones.h: a date-time in UTC ("Z"), in a named zone (the file's VTIMEZONE, whose
//      TZID has its text escapes undone, else the system's zone of that name) or floating (no
//      zone, or one nobody defines: the machine's local time) is written in UTC as
//      "YYYY-MM-DDTHH:MM:SSZ"; basic and extended forms are read. Dates and unreadable values go
//      through ics_date_to_iso; a day the calendar does not have (20250230) is no time. A series
//      whose first start is excluded (EXDATE) or moved (an override) starts at its first
//      occurrence left; one with none left is left out.
//
// Text that is not UTF-8 in a line (a run pasted from an older program) is read as
// Windows-1252, and the import's message names the event that held it; so it names an event
// imported without an impossible time and a series left out.
//
// An event without UID is known by the hash of its whole property map (names as written), each
// value with only "\n" turned into a line feed: the form earlier imports hashed, so their uids
// stay. An event earlier imports knew by its alarm's UID carries that key as its former uid, so
// its item and prep are found again.
//
// The file: a regular file (links followed; a folder, FIFO, device or socket is refused before
// anything is read, so none can hold the import) of at most the "calendar_file_max_mb" setting
// (20 MB when unset), holding a BEGIN:VCALENDAR line, read as UTF-8 once its folds are joined
// (writers fold at 75 bytes, inside a character as often as not).
//
// Thread rule: pure functions but the import, which runs on the caller's Database.
#pragma once

#include <cstdint>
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

// The settings key of the size limit in whole MB, and the limit when it is unset or not a
// positive number.
inline constexpr std::string_view kCalendarFileMaxMbSetting = "calendar_file_max_mb";
inline constexpr std::uint64_t kDefaultCalendarFileMaxMb = 20;

// Reads the file at `path` into the source ics_files and hands its events to
// finish_calendar_import. A file that cannot be read fails with "Failed to read .ics: <why>"
// (the system's text, "not a regular file", the size limit, "not a calendar file (no
// BEGIN:VCALENDAR line)"), its run "failed" and the source "error"; so does anything that stops
// the import half way, whose own text stays in the log. The file is read by the path rule of
// core/user_files.h from the descriptor the rule checked, with the files of `app_data_dir` among
// those refused (none when it is empty).
Result<LocalImportResult> import_ics_path_data(db::Database& db, const std::filesystem::path& path,
                                               const std::filesystem::path& app_data_dir = {});
// The same for a file's text that the page read itself (a browser's file input): the size
// limit and the BEGIN:VCALENDAR line as for a file.
Result<LocalImportResult> import_ics_text_data(db::Database& db, std::string_view text);

}  // namespace qv::integrations
