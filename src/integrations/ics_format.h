// The pieces of the iCalendar format (RFC 5545) that the calendar-file reader needs, kept apart
// from the reader's own rules (ics.h):
//
//   content line   NAME *(";" PARAM "=" VALUE) ":" value. A parameter value may be quoted and
//                  then holds ":", ";" and "," freely (Exchange names zones
//                  TZID="(UTC-03:00) Brasília"), so the value starts after the first colon
//                  outside double quotes.
//   text values    "\," "\;" "\\" and "\n" or "\N" stand for "," ";" "\" and a line break.
//   date-times     "YYYYMMDDTHHMMSS" with an optional "Z"; the extended form
//                  "YYYY-MM-DDTHH:MM:SS" is read too, since some exporters write it.
//   offsets        "+HHMM" or "+HHMMSS" (or "-").
//   durations      "P" then weeks ("P2W") or days and a time ("P1DT2H30M", "PT45M"), signed.
//
// A file's own time zone, one VTIMEZONE block: its STANDARD and DAYLIGHT observances, each an
// onset (DTSTART, in the wall time before the change) with the offsets before and after it,
// repeated by RDATE lists and yearly RRULEs. Real zones only ever repeat yearly, by month and
// weekday or day of the month; a zone that asks for anything else (another FREQ, BYHOUR,
// BYWEEKNO, ...) is not read, since such a rule can ask for an onset every second from 1601.
// Onsets are worked out only for the years around the time asked about, and every step counts
// against the import's IcsZoneBudget, so no file can make a conversion run long.
//
// Thread rule: pure functions; an IcsFileZone caches the years it worked out and belongs to one
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::integrations {

// One content line split at the first colon outside double quotes. `name` is the text before
// the first ";" of the name part; `params` the rest of it (without that ";").
struct IcsProperty {
    std::string_view name;
    std::string_view params;
    std::string_view value;
};
// None when the line has no colon outside quotes.
std::optional<IcsProperty> split_ics_property(std::string_view line);

// The value of the parameter `name` (compared without case), its quotes removed; none when the
// parameter is absent or empty.
std::optional<std::string> ics_parameter(std::string_view params, std::string_view name);

// A TEXT value with its escapes undone; a backslash before any other character stays.
std::string unescape_ics_text(std::string_view value);

struct IcsDateTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool utc = false;
};
// A valid date-time in the basic or extended form; none otherwise (dates included).
std::optional<IcsDateTime> parse_ics_date_time(std::string_view value);
// A valid "YYYYMMDD" date.
std::optional<IcsDateTime> parse_ics_date(std::string_view value);
// A value in one of those forms whose day or time the calendar does not have (20250230).
bool is_impossible_ics_date(std::string_view value);
// Seconds since 1970-01-01T00:00:00 of a wall-clock time (no zone applied), and back.
std::int64_t ics_seconds(const IcsDateTime& t);
IcsDateTime ics_civil(std::int64_t seconds);
// "+0530" -> 19800; none for anything else.
std::optional<int> parse_ics_offset(std::string_view value);

// A DURATION value in seconds (a day is 86,400 of them); none for anything else.
std::optional<std::int64_t> parse_ics_duration(std::string_view value);

// What one import may spend on working out zone onsets (a step is one day of a month looked at
// or one repetition counted). A real file uses a few thousand.
struct IcsZoneBudget {
    std::int64_t steps_left = 20'000'000;
};

class IcsFileZone {
public:
    // The block's lines from BEGIN:VTIMEZONE to END:VTIMEZONE, unfolded. None when it has no
    // TZID, no observance, an observance without DTSTART or offsets, or a rule this reader does
    // not expand.
    static std::optional<IcsFileZone> parse(const std::vector<std::string_view>& lines, IcsZoneBudget& budget);

    const std::string& tzid() const { return tzid_; }

    // The UTC seconds of a wall-clock time of this zone (seconds as ics_seconds gives them);
    // none once the budget is spent. A time the clocks skip, or one they repeat, takes the
    // offset before the change: a repeated time is its first occurrence.
    std::optional<std::int64_t> to_utc(std::int64_t local_seconds, IcsZoneBudget& budget) const;

    // A yearly rule: FREQ=YEARLY with INTERVAL, UNTIL, BYMONTH, BYDAY, BYMONTHDAY and BYSETPOS.
    struct Rule {
        int interval = 1;
        std::optional<std::int64_t> until;   // wall seconds, or UTC seconds when until_utc
        bool until_utc = false;
        std::vector<int> months;
        std::vector<std::pair<int, int>> weekdays;   // (n, weekday 0 = Sunday); n 0 for every one
        std::vector<int> month_days;
        std::vector<int> set_positions;
    };
    struct Observance {
        std::int64_t start = 0;   // DTSTART, wall seconds before the change
        int offset_from = 0;
        int offset_to = 0;
        std::vector<std::int64_t> dates;   // RDATEs and counted rules' onsets, sorted
        std::vector<Rule> rules;           // open-ended or UNTIL-bounded rules
    };

private:
    struct Change {
        std::int64_t utc;
        int offset_from;
        int offset_to;
    };
    const std::vector<Change>* changes_for_year(int year, IcsZoneBudget& budget) const;

    std::string tzid_;
    std::vector<Observance> observances_;
    mutable std::map<int, std::vector<Change>> years_;
};

}  // namespace qv::integrations
