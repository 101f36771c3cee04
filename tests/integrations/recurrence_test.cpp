// A repeating event's occurrences inside a window: what each rule gives there, and that no rule
// (every second for ever, a count begun long ago, a day that never comes) costs more steps than
// the walk allows or makes one of libical's steps look for years.
#include "integrations/recurrence.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::integrations {
namespace {

std::int64_t at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return ics_seconds({.year = year, .month = month, .day = day, .hour = hour, .minute = minute, .second = second});
}

// A frame in UTC: wall time and UTC are the same.
RecurrenceFrame utc_frame(std::int64_t start) {
    IcsDateTime wall = ics_civil(start);
    wall.utc = true;
    return {.start = wall,
            .all_day = false,
            .to_utc = [](const IcsDateTime& t) { return ics_seconds(t); },
            .to_wall = [](std::int64_t utc) { return ics_civil(utc); }};
}

struct Walk {
    RecurrenceEnd end;
    std::vector<std::int64_t> starts;
    std::int64_t steps_used;
};

Walk walk(std::int64_t dtstart, std::string_view rule, std::int64_t from, std::int64_t to, std::size_t most = 1000,
          std::int64_t steps = 100'000) {
    RecurrenceSteps budget{.left = steps, .cancelled = {}};
    Walk out{};
    out.end = each_occurrence(utc_frame(dtstart), rule, from, to, 0, budget, [&](const IcsDateTime&, std::int64_t utc) {
        out.starts.push_back(utc);
        return out.starts.size() < most;
    });
    out.steps_used = steps - budget.left;
    return out;
}

const std::int64_t kFrom = at(2026, 12, 20, 9);
const std::int64_t kTo = kFrom + 21 * 86400;

TEST(Recurrence, ARuleGivesItsOccurrencesInsideTheWindowInOrder) {
    auto weekly = walk(at(2026, 11, 2, 10), "FREQ=WEEKLY;BYDAY=MO,WE", kFrom, kTo);
    EXPECT_EQ(weekly.end, RecurrenceEnd::Done);
    EXPECT_EQ(weekly.starts, (std::vector<std::int64_t>{at(2026, 12, 21, 10), at(2026, 12, 23, 10), at(2026, 12, 28, 10),
                                                        at(2026, 12, 30, 10), at(2027, 1, 4, 10), at(2027, 1, 6, 10)}));
    auto until = walk(at(2026, 12, 1, 10), "FREQ=DAILY;UNTIL=20261222T100000Z", kFrom, kTo);
    EXPECT_EQ(until.starts, (std::vector<std::int64_t>{at(2026, 12, 20, 10), at(2026, 12, 21, 10), at(2026, 12, 22, 10)}));
    EXPECT_EQ(walk(at(2026, 12, 1), "FREQ=NONSENSE", kFrom, kTo).end, RecurrenceEnd::Unreadable);
}

TEST(Recurrence, NoRuleCostsMoreThanTheWalkAllows) {
    // Every second for ever since a year ago: the walk starts at the window, the caller stops it.
    auto seconds = walk(kFrom - 365 * 86400, "FREQ=SECONDLY", kFrom, kTo, 100);
    EXPECT_EQ(seconds.end, RecurrenceEnd::Stopped);
    ASSERT_EQ(seconds.starts.size(), 100u);
    EXPECT_EQ(seconds.starts.front(), kFrom);
    EXPECT_LT(seconds.steps_used, 3600 + 200) << "skipped to an hour before the window";
    // A count begun years ago is stepped from its start, as far as the steps go.
    EXPECT_EQ(walk(at(2020, 1, 1), "FREQ=MINUTELY;COUNT=100000000", kFrom, kTo, 1000, 50'000).end,
              RecurrenceEnd::OutOfSteps);
    // By the second (or minute) on some days only, one libical step could last for ever.
    for (auto rule : {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", "FREQ=MINUTELY;BYYEARDAY=366", "FREQ=SECONDLY;BYDAY=SU"}) {
        SCOPED_TRACE(rule);
        auto costly = walk(at(2026, 1, 1), rule, kFrom, kTo);
        EXPECT_EQ(costly.end, RecurrenceEnd::TooCostly);
        EXPECT_TRUE(costly.starts.empty());
    }
}

}  // namespace
}  // namespace qv::integrations
