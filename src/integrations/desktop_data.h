// The desktop's own calendars and address books, as the desktop calendar and contacts scans read
// them: the calendars and address books the user keeps in Evolution Data Server (EDS), the local
// ones and those of the desktop's online accounts (Google, Microsoft, Nextcloud, CalDAV/CardDAV),
// the same data the desktop's calendar, contacts and mail programs show.
//
// Each read first asks the session bus whether EDS is there: its source registry holds its name,
// or the bus can start it. Without it (a desktop without EDS, a headless machine, no session bus)
// a read fails with kEdsNotRunning and starts nothing.
//
// A calendar that is not read within its time (EDS's calendar factory can spin for hours on a
// zone that changes every second, or on an event repeating every second for ever) is given up
// and named in what the read left out; a calendar, an address book or the registry that fails is
// named there too, and the read fails only when nothing could be read. Each event's occurrences
// are worked out here, one at a time and only within the window (recurrence.h, calendar_zones.h
// for the zones), so no event can make more than the read's limits keep.
//
// Thread rule: a read blocks its caller while EDS answers; any thread may read, several at once.
// The reads run EDS's client calls under a main context of their own, so they never depend on
// (or run callbacks in) the program's main loop. stop_desktop_reads() ends every read in flight
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "integrations/calendar_import.h"

namespace qv::integrations {

inline constexpr std::string_view kEdsNotRunning = "Evolution Data Server is not running on this desktop";

// What a calendar read may take and give.
struct CalendarReadLimits {
    std::chrono::seconds calendar_timeout{10};   // one calendar (or address book), EDS answering
    std::size_t max_event_occurrences = 100;     // kept of one repeating event
    std::size_t max_occurrences = 3000;          // kept of the whole read: the earliest
};

// What a calendar read gave: the events in start order, and what it could not give.
struct CalendarRead {
    std::vector<CalendarEvent> events;
    CalendarReadGaps gaps;
};

// One contact of an address book.
struct ContactRow {
    std::optional<std::string> name;
    std::optional<std::string> organization;
    std::optional<std::string> role;
    std::optional<std::string> email;
    bool operator==(const ContactRow&) const = default;
};

class DesktopData {
public:
    virtual ~DesktopData() = default;
    // Every occurrence in [from, to) of the events of each enabled calendar, within `limits`: a
    // recurring event once per occurrence, an event under way at `from` included. Times as UTC
    // text with whole seconds; an all-day event from the local midnight of its first day.
    virtual Result<CalendarRead> calendar_events(SystemTime from, SystemTime to,
                                                 const CalendarReadLimits& limits) const = 0;
    // The contacts of each enabled address book (contact lists left out), at most `limit`.
    virtual Result<std::vector<ContactRow>> contacts(std::size_t limit) const = 0;
};

// Evolution Data Server on the session bus.
const DesktopData& eds_desktop_data();

// Ends every read of eds_desktop_data() in flight and fails every later one with ErrorKind::
// Cancelled: the program quits, and nothing may wait on EDS then.
void stop_desktop_reads();

}  // namespace qv::integrations
