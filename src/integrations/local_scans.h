// The desktop calendar and contacts scans: the events of the next 21 days and the contacts of
// the desktop's own calendars and address books (desktop_data.h, Evolution Data Server). Events
// go to finish_calendar_import; contacts go into People by name, with their role and
// organisation, one source item each so a contact is taken once.
//
//   scan start: source "requested" / "scanning", enabled, run opened
//   read fails  -> run "failed" (the message its one error), source "denied_or_unavailable" / "error"
//   rows read   -> run "completed", source "granted" / "ready"
//
// Without EDS on the session bus the read fails with kEdsNotRunning.
//
// Thread rule: runs on the caller's Database and blocks while the desktop's stores answer.
#pragma once

#include <chrono>
#include <cstddef>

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

// "Imported {} local calendar events."
Result<LocalImportResult> scan_macos_calendar_data(db::Database& db, const DesktopData& data = eds_desktop_data());
// "Imported {} local contacts into People." Only the first kMaxContacts rows are read.
Result<LocalImportResult> scan_macos_contacts_data(db::Database& db, const DesktopData& data = eds_desktop_data());

}  // namespace qv::integrations
