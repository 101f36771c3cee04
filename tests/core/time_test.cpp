#include "core/time.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv
