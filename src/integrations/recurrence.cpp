#include "integrations/recurrence.h"

#include <libical/ical.h>

#include <memory>
#include <string>

namespace qv::integrations {
namespace {

constexpr std::int64_t kRecurrenceHour = 3600;
constexpr std::int64_t kRecurrenceDay = 86400;
// How often a walk asks whether it was cancelled.
constexpr std::int64_t kRecurrenceCancelEvery = 1024;

struct RecurrenceIteratorFree {
    void operator()(icalrecur_iterator* it) const { icalrecur_iterator_free(it); }
};

// A wall time as libical takes it: no zone, so rule and UNTIL are compared as written.
icaltimetype recurrence_ical(const IcsDateTime& t, bool date) {
    icaltimetype out = icaltime_null_time();
    out.year = t.year;
    out.month = t.month;
    out.day = t.day;
    if (!date) {
        out.hour = t.hour;
        out.minute = t.minute;
        out.second = t.second;
    }
    out.is_date = date ? 1 : 0;
    out.zone = nullptr;
    return out;
}

bool recurrence_has(const short* parts) { return parts[0] != ICAL_RECURRENCE_ARRAY_MAX; }

// libical looks for a rule's next occurrence one unit of its frequency at a time, inside one
// call: a rule by the second or the minute limited to days of a month or a year (or by the
// second to weekdays) walks up to a year, or for ever if no such day comes (the 30th of
// February), a second or a minute at a time, where nothing can stop it.
bool recurrence_too_costly(const icalrecurrencetype& r) {
    const bool by_date = recurrence_has(r.by_month) || recurrence_has(r.by_month_day) ||
                         recurrence_has(r.by_year_day) || recurrence_has(r.by_week_no);
    if (r.freq == ICAL_SECONDLY_RECURRENCE) return by_date || recurrence_has(r.by_day);
    return r.freq == ICAL_MINUTELY_RECURRENCE && by_date;
}

IcsDateTime recurrence_wall(const icaltimetype& t, bool utc) {
    return IcsDateTime{.year = t.year, .month = t.month, .day = t.day, .hour = t.hour, .minute = t.minute,
                       .second = t.second, .utc = utc};
}

}  // namespace

RecurrenceEnd each_occurrence(const RecurrenceFrame& frame, std::string_view rule, std::int64_t from_utc,
                              std::int64_t to_utc, std::int64_t lead_s, RecurrenceSteps& steps,
                              const std::function<bool(const IcsDateTime& wall, std::int64_t utc)>& each) {
    const std::string text(rule);
    icalrecurrencetype recur = icalrecurrencetype_from_string(text.c_str());
    if (recur.freq == ICAL_NO_RECURRENCE) return RecurrenceEnd::Unreadable;
    // An UNTIL in UTC bounds a zoned or floating rule at the wall time it names there.
    if (!icaltime_is_null_time(recur.until) && !recur.until.is_date) {
        if (icaltime_is_utc(recur.until) && !frame.start.utc) {
            const auto until = static_cast<std::int64_t>(icaltime_as_timet(recur.until));
            recur.until = recurrence_ical(frame.to_wall(until), false);
        }
        recur.until.zone = nullptr;
    }
    if (recurrence_too_costly(recur)) return RecurrenceEnd::TooCostly;
    // The walk ends a day after the window, where libical stops looking: past its last
    // occurrence there, a rule that repeats rarely would be looked for up to years ahead.
    IcsDateTime window_end = frame.to_wall(to_utc + kRecurrenceDay);
    window_end.utc = false;
    const icaltimetype end_wall = recurrence_ical(window_end, frame.all_day);
    if (icaltime_is_null_time(recur.until) || icaltime_compare(recur.until, end_wall) > 0) recur.until = end_wall;
    const icaltimetype start = recurrence_ical(frame.start, frame.all_day);
    std::unique_ptr<icalrecur_iterator, RecurrenceIteratorFree> it(icalrecur_iterator_new(recur, start));
    if (!it) return RecurrenceEnd::Unreadable;

    const std::int64_t earliest = from_utc - lead_s;
    if (recur.count == 0) {
        // An hour before the window: a wall time repeated when the clocks go back comes first.
        IcsDateTime skip = frame.to_wall(earliest - kRecurrenceHour);
        skip.utc = false;
        const icaltimetype skip_to = recurrence_ical(skip, frame.all_day);
        if (icaltime_compare(skip_to, start) > 0) icalrecur_iterator_set_start(it.get(), skip_to);
    }
    for (;;) {
        if (steps.left <= 0) return RecurrenceEnd::OutOfSteps;
        if (--steps.left % kRecurrenceCancelEvery == 0 && steps.cancelled && steps.cancelled())
            return RecurrenceEnd::OutOfSteps;
        const icaltimetype next = icalrecur_iterator_next(it.get());
        if (icaltime_is_null_time(next)) return RecurrenceEnd::Done;
        const IcsDateTime wall = recurrence_wall(next, frame.start.utc);
        const std::int64_t utc = frame.to_utc(wall);
        if (utc >= to_utc) return RecurrenceEnd::Done;
        if (utc < earliest) continue;
        if (!each(wall, utc)) return RecurrenceEnd::Stopped;
    }
}

}  // namespace qv::integrations
