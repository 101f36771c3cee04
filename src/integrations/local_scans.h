// The desktop calendar and contacts scans: the events of the next 21 days and the contacts of
// the desktop's own calendars and address books (desktop_data.h, Evolution Data Server). Events
// go to finish_calendar_import; contacts go into People by name, with their role and
// organisation, one source item each so a contact is taken once.
//
//   scan start: source "requested" / "scanning", enabled, run opened
//   read fails  -> run "failed" (the message its one error), source "denied_or_unavailable" / "error"
//   rows read   -> run "completed", source "granted" / "ready"; what the read could not give (a
//                  calendar that failed or did not answer in time, occurrences over a limit) in
//                  the run's errors and the message, a failed calendar also as the source's error
//   the program quits (stop_desktop_reads) -> the Cancelled error; the run is left to the next
//                  start, which closes it as interrupted
//
// Without EDS on the session bus the read fails with kEdsNotRunning. The calendar read's limits
// are settings (below); a setting that is unset or not a positive number leaves the default of
// CalendarReadLimits.
//
// Thread rule: runs on the caller's Database and blocks while the desktop's stores answer. One
// scan of each kind runs at a time in the process: a scan asked for while one runs waits for it
// and answers its result.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "integrations/desktop_data.h"
#include "integrations/store.h"

namespace qv::db {
class Database;
}

namespace qv::integrations {

// At most this many contacts are read per scan.
inline constexpr std::size_t kMaxContacts = 1000;
// Events are read from now to the same local time this many days later.
inline constexpr int kCalendarScanDays = 21;

// The settings keys of the calendar read's limits: how long one calendar may take, in whole
// seconds, and how many occurrences one repeating event, and one scan, may import.
inline constexpr std::string_view kCalendarScanTimeoutSetting = "calendar_scan_timeout_s";
inline constexpr std::string_view kCalendarMaxEventOccurrencesSetting = "calendar_scan_max_event_occurrences";
inline constexpr std::string_view kCalendarMaxOccurrencesSetting = "calendar_scan_max_occurrences";

// The limits the settings of `db` give.
CalendarReadLimits calendar_read_limits(db::Database& db);

// "Imported {} local calendar events."
Result<LocalImportResult> scan_macos_calendar_data(db::Database& db, const DesktopData& data = eds_desktop_data());
// "Imported {} local contacts into People." Only the first kMaxContacts rows are read.
Result<LocalImportResult> scan_macos_contacts_data(db::Database& db, const DesktopData& data = eds_desktop_data());

}  // namespace qv::integrations
