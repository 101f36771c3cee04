#include "integrations/recurrence.h"

#include <libical/ical.h>

#include <memory>
#include <string>

namespace qv::integrations {
namespace {

constexpr std::int64_t kRecurrenceHour = 3600;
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
