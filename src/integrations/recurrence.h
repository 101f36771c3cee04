// The occurrences of a repeating calendar event inside a window, one at a time: libical's rule
// iterator steps through an RRULE in the wall-clock time of the event's DTSTART, each step is
// placed in UTC by the caller's zone, and the caller keeps or counts what it is handed. Nothing
// is collected here, so a rule that repeats every second for ever costs only the steps the
// caller allows, never memory.
//
// A rule without COUNT starts at the window (the iterator skips there); a counted rule must
// be stepped from its DTSTART, so a count that began long ago spends its steps getting there.
// Every walk ends a day after the window. libical cannot be stopped inside one step, and a rule
// by the second or minute that only some days of the year allow could make one step last
// minutes or for ever: such a rule is not walked at all.
//
// Thread rule: pure; libical's iterator keeps no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "integrations/ics_format.h"

namespace qv::integrations {

struct RecurrenceSteps {
    std::int64_t left = 0;   // rule steps still allowed
    // Asked every few thousand steps; true stops the walk.
    std::function<bool()> cancelled;
};

struct RecurrenceFrame {
    IcsDateTime start;      // DTSTART's fields; utc set for a time in UTC
    bool all_day = false;   // DTSTART is a DATE
    // UTC seconds of a wall time of this frame, and back (an UNTIL in UTC is compared in wall
    // time, and the walk skips to the window's wall time).
    std::function<std::int64_t(const IcsDateTime&)> to_utc;
    std::function<IcsDateTime(std::int64_t)> to_wall;
};

enum class RecurrenceEnd {
    Done,         // the rule ended or the window was passed
    Stopped,      // `each` asked to stop
    OutOfSteps,   // the steps ran out (or the walk was cancelled) before the window was passed
    Unreadable,   // libical does not read the rule
    TooCostly,    // by the second or minute on some days only: libical could look for ever
};

// Calls `each(wall, utc)` for every occurrence of `rule` starting in [from_utc - lead_s, to_utc),
// in order; `each` returns false to stop.
RecurrenceEnd each_occurrence(const RecurrenceFrame& frame, std::string_view rule, std::int64_t from_utc,
                              std::int64_t to_utc, std::int64_t lead_s, RecurrenceSteps& steps,
                              const std::function<bool(const IcsDateTime& wall, std::int64_t utc)>& each);

}  // namespace qv::integrations
