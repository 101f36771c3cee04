#include "core/time.h"

#include <gtest/gtest.h>

#include "support/time_zone.h"

namespace qv {
namespace {

TEST(Time, SqliteTextRoundTrips) {
    auto t = from_epoch_seconds(1'781'643'895);   // 2026-06-16 21:04:55 UTC
    EXPECT_EQ(to_sqlite_utc(t), "2026-06-16 21:04:55");
    EXPECT_EQ(parse_sqlite_utc("2026-06-16 21:04:55"), t);
    EXPECT_EQ(to_rfc3339_ms(from_epoch_millis(1'781'643'895'123)), "2026-06-16T21:04:55.123Z");
}

TEST(Time, ParsesTheFormsSqliteReads) {
    auto base = from_epoch_seconds(1'781'643'895);
    EXPECT_EQ(parse_sqlite_utc("2026-06-16T21:04:55Z"), base);
    EXPECT_EQ(parse_sqlite_utc("2026-06-16T23:04:55+02:00"), base);
    EXPECT_EQ(parse_sqlite_utc("2026-06-16 21:04"), base - std::chrono::seconds(55));
    EXPECT_EQ(epoch_millis(*parse_sqlite_utc("2026-06-16 21:04:55.500")), 1'781'643'895'500);
    EXPECT_EQ(parse_sqlite_utc("2026-06-16"), from_epoch_seconds(1'781'568'000));
    for (const char* bad : {"", "2026-13-01 00:00:00", "2026-02-30", "yesterday", "2026-06-16 21:04:55 junk"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_sqlite_utc(bad), std::nullopt);
    }
}

// Every nanosecond of a written time reads back: a fraction read through a double came back a
// nanosecond short for about one time in sixty (the first here was one).
TEST(Time, AWrittenFractionReadsBackToTheNanosecond) {
    auto base = from_epoch_seconds(1'797'597'895);   // 2026-12-18 12:44:55 UTC
    int wrong = 0;
    for (std::int64_t ns = 526'989'462; ns < 1'000'000'000; ns += 9'876'541) {
        const SystemTime t = base + std::chrono::nanoseconds(ns);
        const auto text = to_rfc3339_utc(t);
        if (parse_sqlite_utc(text) != t || parse_rfc3339(text) != t) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(parse_sqlite_utc("2026-12-18 12:44:55.5269894629"), base + std::chrono::nanoseconds(526'989'462));
    EXPECT_EQ(parse_sqlite_utc("2026-12-18 12:44:55."), base);
}

TEST(Time, Rfc3339WithOffset) {
    auto base = from_epoch_seconds(1'781'643'895);   // 2026-06-16 21:04:55 UTC
    using std::chrono::nanoseconds;
    EXPECT_EQ(to_rfc3339_utc(base), "2026-06-16T21:04:55+00:00");
    EXPECT_EQ(to_rfc3339_utc(base + nanoseconds(120'000'000)), "2026-06-16T21:04:55.120+00:00");
    EXPECT_EQ(to_rfc3339_utc(base + nanoseconds(123'456'000)), "2026-06-16T21:04:55.123456+00:00");
    EXPECT_EQ(to_rfc3339_utc(base + nanoseconds(123'456'789)), "2026-06-16T21:04:55.123456789+00:00");
    EXPECT_EQ(parse_rfc3339(to_rfc3339_utc(base + nanoseconds(123'456'789))), base + nanoseconds(123'456'789));

    struct Case {
        const char* text;
        std::optional<SystemTime> want;
    };
    const Case cases[] = {
        {"2026-06-16T21:04:55Z", base},
        {"2026-06-16t21:04:55z", base},
        {"2026-06-16 21:04:55+00:00", base},
        {"2026-06-16T23:34:55+02:30", base},
        {"2026-06-16T20:04:55-01:00", base},
        {"2026-06-16T21:04:55.5Z", base + nanoseconds(500'000'000)},
        {"2026-06-16T21:04:55.1234567891Z", base + nanoseconds(123'456'789)},
        {"2026-06-16 21:04:55", std::nullopt},   // no offset
        {"2026-06-16T21:04Z", std::nullopt},     // no seconds
        {"2026-06-16", std::nullopt},
        {"2026-06-16T21:04:55.Z", std::nullopt},
        {"2026-06-16T21:04:55+0200", std::nullopt},
        {"2026-06-16T21:04:55+24:00", std::nullopt},
        {"2026-02-30T21:04:55Z", std::nullopt},
        {"2026-06-16T21:04:55Z junk", std::nullopt},
        {"not a time at all, really", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_rfc3339(c.text), c.want);
    }
}

// POSIX zone strings, so the test needs no zone database.
TEST(Time, Rfc3339LocalWritesTheZoneOffset) {
    auto base = from_epoch_seconds(1'781'643'895);   // 2026-06-16 21:04:55 UTC
    using std::chrono::nanoseconds;
    struct Case {
        const char* zone;
        SystemTime t;
        const char* want;
    };
    const Case cases[] = {
        {"UTC0", base, "2026-06-16T21:04:55+00:00"},
        {"CET-1", base, "2026-06-16T22:04:55+01:00"},
        {"CET-1", base + nanoseconds(120'000'000), "2026-06-16T22:04:55.120+01:00"},
        {"IST-5:30", base + nanoseconds(123'456'789), "2026-06-17T02:34:55.123456789+05:30"},
        {"NST3:30", base + nanoseconds(5'000), "2026-06-16T17:34:55.000005-03:30"},
        {"EST5EDT,M3.2.0,M11.1.0", base, "2026-06-16T17:04:55-04:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        test::ScopedTimeZone tz(c.zone);
        EXPECT_EQ(to_rfc3339_local(c.t), c.want);
        EXPECT_EQ(parse_rfc3339(c.want), c.t);
    }
}

}  // namespace
}  // namespace qv
