// The desktop calendar scan against calendars that keep Evolution Data Server's calendar factory
// busy: a time zone that changes every second (the factory works it out from 1970 as it opens
// the calendar) and an event repeating every second for ever. Each test runs an EDS of its own
// (support/private_eds.h), killed with the test, since such a factory spins for hours.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/state.h"
#include "integrations/desktop_data.h"
#include "integrations/local_scans.h"
#include "store_fixture.h"
#include "support/eds_fixture.h"
#include "support/private_eds.h"
#include "support/service_check.h"

namespace qv::integrations {
namespace {

using test::ics_utc;
using test_support::IntegrationsStore;
using namespace std::chrono_literals;

// A zone whose standard time begins anew every second since 1970.
std::string every_second_zone_calendar(SystemTime start) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(start + 1h);
    std::tm wall{};
    gmtime_r(&secs, &wall);
    char local[20];
    std::strftime(local, sizeof local, "%Y%m%dT%H%M%S", &wall);
    return fmt::format("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Hostile//EN\r\n"
                       "BEGIN:VTIMEZONE\r\nTZID:Every/Second\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                       "RRULE:FREQ=SECONDLY\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
                       "END:VTIMEZONE\r\n"
                       "BEGIN:VEVENT\r\nUID:zone-1\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Zoned review\r\n"
                       "DTSTART;TZID=Every/Second:{0}\r\nDURATION:PT1H\r\nLOCATION:Room 2\r\nEND:VEVENT\r\n"
                       "END:VCALENDAR\r\n",
                       local);
}

struct HostileCalendars : IntegrationsStore {
    test::PrivateEds eds;
    SystemTime now = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());

    void SetUp() override {
        QV_NEEDS_SERVICE(eds.error().empty() ? std::nullopt : std::optional<std::string>(eds.error()));
        IntegrationsStore::SetUp();
    }
    void setting(std::string_view key, std::string_view value) { ASSERT_TRUE(db::set_setting(db, key, value)); }
    void good_calendar() {
        const SystemTime start = now + 48h;
        auto made = test::add_eds_calendar(
            {.name = "Work"}, fmt::format("BEGIN:VEVENT\r\nUID:review-1\r\nSUMMARY:Design review\r\nDTSTART:{}\r\n"
                                          "DTEND:{}\r\nEND:VEVENT\r\n",
                                          ics_utc(start), ics_utc(start + 1h)));
        ASSERT_TRUE(made) << made.error().message();
    }
    void stalling_zone_calendar() {
        auto made = test::add_eds_calendar_file({.name = "Zone cal"}, every_second_zone_calendar(now + 24h));
        ASSERT_TRUE(made) << made.error().message();
    }
    void endless_secondly_calendar() {
        auto made = test::add_eds_calendar(
            {.name = "Tick cal"}, fmt::format("BEGIN:VEVENT\r\nUID:tick-1\r\nSUMMARY:Tick\r\nDTSTART:{}\r\n"
                                              "DTEND:{}\r\nRRULE:FREQ=SECONDLY\r\nEND:VEVENT\r\n",
                                              ics_utc(now - 24h * 365), ics_utc(now - 24h * 365 + 1s)));
        ASSERT_TRUE(made) << made.error().message();
    }
    nlohmann::json last_run() {
        return nlohmann::json::parse(text("SELECT json_object('status', status, 'failures', failure_count, 'errors', "
                                          "json(error_json)) FROM local_import_runs ORDER BY started_at DESC, "
                                          "rowid DESC LIMIT 1"));
    }
};

// Each calendar's read is bounded: one the factory cannot open in time (the zone) is named in
// the run's errors and on the source, and the calendars that answered are imported, the endless
// rule as far as one event may go, with what was left of it counted.
TEST_F(HostileCalendars, ACalendarThatDoesNotAnswerInTimeIsNamedAndTheRestImported) {
    // The default limit: the zone keeps the factory busy for hours, while the endless rule's
    // walk, bounded by its steps, took under a second alone and over 2 s on two busy processors.
    setting(kCalendarScanTimeoutSetting, "10");
    good_calendar();
    stalling_zone_calendar();
    endless_secondly_calendar();

    auto scan = scan_macos_calendar_data(db);
    ASSERT_TRUE(scan) << scan.error().message();
    EXPECT_EQ(scan->imported_count, 101);
    const auto run = last_run();
    EXPECT_EQ(run["status"], "completed");
    EXPECT_EQ(run["failures"], 1);
    const std::string named = "Calendar \"Zone cal\" did not answer within 10 s.";
    ASSERT_EQ(run["errors"].size(), 2u) << run;
    EXPECT_EQ(run["errors"][0], named);
    // Counted as far as one event's steps go: a second-by-second rule never ends.
    const std::string ticks = run["errors"][1];
    EXPECT_TRUE(ticks.starts_with("Left out more than ")) << ticks;
    EXPECT_TRUE(ticks.ends_with(" occurrences of \"Tick\" in Tick cal: at most 100 of one event are imported.")) << ticks;
    EXPECT_EQ(scan->message, "Imported 101 local calendar events. " + named + " " + ticks);
    EXPECT_EQ(text("SELECT last_error FROM local_sources WHERE id = 'macos_calendar'"), named);
    EXPECT_EQ(text("SELECT title FROM meeting_prep"), "Design review");
    // The occurrences kept are the next 100 seconds from now.
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_source_items WHERE external_id LIKE 'tick-1#%'"), 100);
}

// A scan asked for while one runs (the page's "Sync now" during the background pass) waits for
// it and answers its result: EDS is read once and one run is opened.
TEST_F(HostileCalendars, AScanAskedForDuringAnotherTakesItsResult) {
    setting(kCalendarScanTimeoutSetting, "2");
    good_calendar();
    stalling_zone_calendar();
    auto first = std::async(std::launch::async, [&] { return scan_macos_calendar_data(db); });
    ASSERT_TRUE(test::wait_until([&] { return number("SELECT COUNT(*) FROM local_import_runs") == 1; }));
    auto second = scan_macos_calendar_data(db);
    auto first_result = first.get();
    ASSERT_TRUE(first_result) << first_result.error().message();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->run_id, first_result->run_id);
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_import_runs"), 1);
}

// The program's quit ends a read that waits on a busy factory at once, long before the read's
// own limit, and without failing the source: the next start closes the run as interrupted.
TEST_F(HostileCalendars, StoppingTheReadsEndsAReadThatWaitsOnEds) {
    setting(kCalendarScanTimeoutSetting, "600");
    stalling_zone_calendar();
    auto scan = std::async(std::launch::async, [&] { return scan_macos_calendar_data(db); });
    ASSERT_TRUE(test::wait_until([&] { return number("SELECT COUNT(*) FROM local_import_runs") == 1; }));
    stop_desktop_reads();
    ASSERT_EQ(scan.wait_for(30s), std::future_status::ready) << "the read still waits on EDS";
    auto result = scan.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(text("SELECT status FROM local_import_runs"), "running");
    EXPECT_EQ(text("SELECT status FROM local_sources WHERE id = 'macos_calendar'"), "scanning");
    // Later reads do not start.
    auto again = eds_desktop_data().calendar_events(now, now + 24h, {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace qv::integrations
