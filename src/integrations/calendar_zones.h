// The time zones a calendar's times are read in, for the calendar-file reader and the desktop
// calendars alike: the zones the calendar defines (VTIMEZONE blocks, worked out by IcsFileZone
// within one budget, so no zone can make a read run long), then the system's zone data
// (libical's built-in zones) by the same TZID. A time whose zone nobody defines is floating, as
// RFC 5545 reads it: the machine's local time (TZ), never UTC.
//
// Thread rule: an instance has one owner; libical's built-in zones, shared by the process, are
// used under one lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/ics_format.h"

namespace qv::integrations {

class CalendarZones {
public:
    // A VTIMEZONE block's unfolded lines, BEGIN to END. Its TZID is a text value ("\," stands for
    // ","), as the events' TZID parameters name it unescaped. A block this reader does not work
    // out (a rule other than yearly) is left out: the system's zone of its name serves, if any.
    void add(const std::vector<std::string_view>& block);

    // The UTC seconds of a wall-clock time: in the zone `tzid` (none: floating), else, when no
    // zone of that name is known or its budget is spent, the machine's local time.
    std::int64_t to_utc(const IcsDateTime& wall, const std::optional<std::string>& tzid);
    // The wall-clock time in `tzid` (as to_utc reads it) of a UTC instant; near enough for a
    // rule's end, whose offset is the one in force a day around it.
    IcsDateTime to_wall(std::int64_t utc, const std::optional<std::string>& tzid);

private:
    std::optional<std::int64_t> zoned_to_utc(const IcsDateTime& wall, const std::string& tzid);

    IcsZoneBudget budget_;
    bool budget_told_ = false;
    std::map<std::string, IcsFileZone, std::less<>> zones_;
};

// The machine's local time (TZ) of a wall-clock time, as UTC seconds.
std::int64_t local_wall_to_utc(const IcsDateTime& wall);

}  // namespace qv::integrations
