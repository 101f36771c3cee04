// The desktop calendar and contacts scans against a real Evolution Data Server: the test
// service's registry and factories (scripts/test-services/session-eds.sh), with calendars and
// address books made through EDS's own client libraries, read by the real scans into a real
// listener.db. Skipped without the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "db/people.h"
#include "db/state.h"
#include "integrations/local_scans.h"
#include "integrations/time_text.h"
#include "store_fixture.h"
#include "support/eds_fixture.h"
#include "support/log_capture.h"
#include "support/time_zone.h"
#include "support/service_check.h"

namespace qv::integrations {
namespace {

using test::ics_utc;
using test_support::IntegrationsStore;
using namespace std::chrono_literals;

// Whole minutes, so an event's times in the calendar and in the rows agree to the second.
SystemTime minute_of(SystemTime t) { return std::chrono::floor<std::chrono::minutes>(t); }

// The wall-clock fields of `t` `offset` east of UTC, as a date or a date-time without zone.
std::string ics_wall(SystemTime t, std::chrono::hours offset, bool date_only) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t + offset);
    std::tm wall{};
    gmtime_r(&secs, &wall);
    char out[20];
    std::strftime(out, sizeof out, date_only ? "%Y%m%d" : "%Y%m%dT%H%M%S", &wall);
    return out;
}

std::string vevent(std::string_view uid, std::string_view title, std::string_view times, std::string_view more = {}) {
    return fmt::format("BEGIN:VEVENT\r\nUID:{}\r\nSUMMARY:{}\r\n{}{}END:VEVENT\r\n", uid, title, times, more);
}

struct EdsScans : IntegrationsStore {
    // Floating times and all-day dates are read in the machine's zone: one without daylight
    // saving time keeps the expected instants fixed.
    test::ScopedTimeZone zone{"<+03>-3"};
    static constexpr std::chrono::hours kLocal{3};

    void SetUp() override {
        QV_NEEDS_SERVICE(test::eds_service_missing());
        IntegrationsStore::SetUp();
        auto cleared = test::clear_eds_test_sources();
        ASSERT_TRUE(cleared) << cleared.error().message();
    }
    void TearDown() override {
        if (test::eds_service_missing()) return;
        if (auto cleared = test::clear_eds_test_sources(); !cleared) ADD_FAILURE() << cleared.error().message();
    }
    void calendar(const test::EdsStore& store, const std::string& ics) {
        auto made = test::add_eds_calendar(store, ics);
        ASSERT_TRUE(made) << made.error().message();
    }
    void address_book(const test::EdsStore& store, const std::vector<std::string>& vcards) {
        auto made = test::add_eds_address_book(store, vcards);
        ASSERT_TRUE(made) << made.error().message();
    }
    std::string run_row() {
        return text("SELECT status || ' ' || source_item_count || ' ' || imported_count || ' ' || prep_count || ' ' || "
                    "failure_count || ' ' || error_json FROM local_import_runs ORDER BY started_at DESC, rowid DESC "
                    "LIMIT 1");
    }
    std::vector<std::string> rows(std::string_view sql) {
        std::vector<std::string> out;
        auto read = db.query(sql, {}, [](const db::Statement& row) {
            return row.is_null(0) ? std::string("<null>") : row.text(0);
        });
        EXPECT_TRUE(read) << read.error().message();
        if (read) out = std::move(*read);
        return out;
    }
};

TEST_F(EdsScans, TheDesktopsCalendarsBecomePrepsAndSourceItems) {
    const SystemTime now = minute_of(std::chrono::system_clock::now());
    const SystemTime weekly = now - 24h + 1h;
    const SystemTime review = std::chrono::floor<std::chrono::hours>(now + 48h);
    const SystemTime planning = now + 72h;
    const SystemTime offsite_day = now + 5 * 24h;
    const SystemTime coffee_day = now + 4 * 24h;

    calendar({.name = "Work"},
             vevent("weekly-1", "Weekly sync",
                    fmt::format("DTSTART:{}\r\nDTEND:{}\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\n", ics_utc(weekly),
                                ics_utc(weekly + 30min))) +
                 // Tokyo keeps no daylight saving time: 9 hours ahead of UTC all year.
                 vevent("review-1", "Design review",
                        fmt::format("DTSTART;TZID=Asia/Tokyo:{}\r\nDTEND;TZID=Asia/Tokyo:{}\r\n",
                                    ics_wall(review, 9h, false), ics_wall(review + 1h, 9h, false)),
                        "LOCATION:Room 4\r\nURL:https://video.example.com/design\r\n"
                        "ATTENDEE;CN=Dana:mailto:dana@example.com\r\nATTENDEE;CN=Lee:mailto:lee@example.com\r\n"
                        "DESCRIPTION:Agenda: the launch\r\n") +
                 vevent("standup-1", "Standup running late",
                        fmt::format("DTSTART:{}\r\nDTEND:{}\r\n", ics_utc(now - 1h), ics_utc(now + 1h))) +
                 vevent("over-1", "Already over",
                        fmt::format("DTSTART:{}\r\nDTEND:{}\r\n", ics_utc(now - 3h), ics_utc(now - 1h))) +
                 vevent("far-1", "Too far ahead",
                        fmt::format("DTSTART:{}\r\nDTEND:{}\r\n", ics_utc(now + 22 * 24h), ics_utc(now + 22 * 24h + 1h))) +
                 vevent("planning-1", "Planning call",
                        fmt::format("DTSTART:{}\r\nDTEND:{}\r\n", ics_utc(planning), ics_utc(planning + 45min)),
                        "X-GOOGLE-CONFERENCE:https://meet.google.com/abc-defg-hij\r\n") +
                 // No zone: the machine's local time.
                 vevent("coffee-1", "Coffee",
                        fmt::format("DTSTART:{0}T090000\r\nDTEND:{0}T093000\r\n", ics_wall(coffee_day, kLocal, true))));
    calendar({.name = "Family"},
             vevent("offsite-1", "Offsite",
                    fmt::format("DTSTART;VALUE=DATE:{}\r\nDTEND;VALUE=DATE:{}\r\n", ics_wall(offsite_day, kLocal, true),
                                ics_wall(offsite_day + 24h, kLocal, true))));
    calendar({.name = "Hidden", .enabled = false},
             vevent("hidden-1", "Not shown", fmt::format("DTSTART:{}\r\nDTEND:{}\r\n", ics_utc(now + 24h),
                                                          ics_utc(now + 25h))));

    auto result = scan_macos_calendar_data(db);
    ASSERT_TRUE(result) << result.error().message();
    // Three weekly occurrences, the review, the standup under way, the planning call, the coffee
    // and the offsite; every Work event is a likely meeting, the Family offsite is not.
    EXPECT_EQ(result->message, "Imported 8 local calendar events.");
    EXPECT_EQ(result->prep_count, 7);
    EXPECT_EQ(result->failure_count, 0);
    EXPECT_EQ(run_row(), "completed 8 8 7 0 []");
    EXPECT_EQ(text("SELECT permission_status || ' ' || status || ' ' || display_name FROM local_sources "
                   "WHERE id = 'macos_calendar'"),
              "granted ready Desktop Calendar");
    EXPECT_EQ(nlohmann::json::parse(text("SELECT metadata_json FROM local_sources WHERE id = 'macos_calendar'"))
                  .at("calendars"),
              (nlohmann::json{"Family", "Work"}));

    const auto iso = [](SystemTime t) { return to_rfc3339_seconds(t); };
    // Local 09:00 is 06:00 UTC; the offsite's days begin at local midnight, 21:00 UTC the day before.
    const SystemTime coffee = std::chrono::floor<std::chrono::days>(coffee_day + kLocal) + 9h - kLocal;
    const SystemTime offsite = std::chrono::floor<std::chrono::days>(offsite_day + kLocal) - kLocal;
    EXPECT_EQ(rows("SELECT title || ' | ' || scheduled_start_at || ' | ' || scheduled_end_at || ' | ' || "
                   "calendar_name || ' | ' || COALESCE(meeting_location, '-') || ' | ' || COALESCE(video_url, '-') || "
                   "' | ' || attendee_count || ' | ' || COALESCE(goal, '-') FROM meeting_prep ORDER BY scheduled_start_at"),
              (std::vector<std::string>{
                  fmt::format("Standup running late | {} | {} | Work | - | - | 0 | -", iso(now - 1h), iso(now + 1h)),
                  fmt::format("Design review | {} | {} | Work | Room 4 | https://video.example.com/design | 2 | "
                              "Agenda: the launch",
                              iso(review), iso(review + 1h)),
                  fmt::format("Planning call | {} | {} | Work | - | https://meet.google.com/abc-defg-hij | 0 | -",
                              iso(planning), iso(planning + 45min)),
                  fmt::format("Coffee | {} | {} | Work | - | - | 0 | -", iso(coffee), iso(coffee + 30min)),
                  fmt::format("Weekly sync | {} | {} | Work | - | - | 0 | -", iso(weekly + 7 * 24h),
                              iso(weekly + 7 * 24h + 30min)),
                  fmt::format("Weekly sync | {} | {} | Work | - | - | 0 | -", iso(weekly + 14 * 24h),
                              iso(weekly + 14 * 24h + 30min)),
                  fmt::format("Weekly sync | {} | {} | Work | - | - | 0 | -", iso(weekly + 21 * 24h),
                              iso(weekly + 21 * 24h + 30min)),
              }));
    // Each occurrence is an item of its own; the offsite is an event, not a meeting.
    EXPECT_EQ(rows("SELECT external_id || ' ' || mapped_kind FROM local_source_items WHERE source_id = 'macos_calendar' "
                   "ORDER BY json_extract(metadata_json, '$.start_at')"),
              (std::vector<std::string>{"standup-1 meeting_prep", "review-1 meeting_prep", "planning-1 meeting_prep",
                                        "coffee-1 meeting_prep", "offsite-1 calendar_event",
                                        fmt::format("weekly-1#{} meeting_prep", ics_utc(weekly + 7 * 24h)),
                                        fmt::format("weekly-1#{} meeting_prep", ics_utc(weekly + 14 * 24h)),
                                        fmt::format("weekly-1#{} meeting_prep", ics_utc(weekly + 21 * 24h))}));
    EXPECT_EQ(text("SELECT metadata_json FROM local_source_items WHERE external_id = 'offsite-1'"),
              fmt::format(R"({{"attendee_count":0,"calendar":"Family","end_at":"{}","likely_meeting":false,)"
                          R"("location":null,"notes":null,"start_at":"{}","video_url":null}})",
                          iso(offsite + 24h), iso(offsite)));

    // Read again unchanged: nothing new, every prep rewritten in place.
    auto again = scan_macos_calendar_data(db);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->imported_count, 0);
    EXPECT_EQ(again->prep_count, 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM meeting_prep"), 7);
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_source_items WHERE source_id = 'macos_calendar'"), 8);
}

// A calendar whose backend opens but cannot list its events (here a web calendar's damaged
// cache) is left out with its cause, as one that cannot be opened is, never read as a calendar
// without events: in the log, and by its name in the run's errors, the message and on the source.
TEST_F(EdsScans, ACalendarThatCannotListItsEventsIsLeftOut) {
    auto damaged = test::add_eds_damaged_calendar({.name = "Team site"});
    ASSERT_TRUE(damaged) << damaged.error().message();
    const SystemTime start = minute_of(std::chrono::system_clock::now()) + 48h;
    calendar({.name = "Work"},
             vevent("review-1", "Design review", fmt::format("DTSTART:{}\r\nDTEND:{}\r\n", ics_utc(start),
                                                             ics_utc(start + 1h))));
    test::LogCapture log(true);
    auto scan = scan_macos_calendar_data(db);
    ASSERT_TRUE(scan) << scan.error().message();
    const std::string named =
        "Calendar \"Team site\" could not be read: Cannot retrieve calendar object list: database disk image is "
        "malformed";
    EXPECT_TRUE(scan->message.starts_with("Imported 1 local calendar events. " + named)) << scan->message;
    EXPECT_TRUE(run_row().starts_with("completed 1 1 1 1 ")) << run_row();
    const auto errors = nlohmann::json::parse(text("SELECT error_json FROM local_import_runs"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].get<std::string>().starts_with(named)) << errors;
    EXPECT_TRUE(text("SELECT last_error FROM local_sources WHERE id = 'macos_calendar'").starts_with(named));
    const auto left_out = log.lines_starting(fmt::format(
        "[integrations] Calendar {} could not be read: Cannot retrieve calendar object list: database disk image is "
        "malformed",
        (*damaged)->uid()));
    EXPECT_EQ(left_out.size(), 1u) << "the damaged calendar was read as one without events";
}

// Repeating events as EDS expanded them before this program worked them out itself: each
// occurrence keyed by its start as a RECURRENCE-ID (UTC with "Z", a zoned time as its wall time,
// a date as a date), an excluded one left out, a moved one at its new time under the key of the
// one it replaces, and the end from DTEND or DURATION. A floating time is the machine's local
// time, occurrence by occurrence.
TEST_F(EdsScans, RepeatingEventsKeepTheirOccurrenceKeys) {
    const SystemTime t = std::chrono::floor<std::chrono::hours>(minute_of(std::chrono::system_clock::now()) + 48h);
    const SystemTime day = std::chrono::floor<std::chrono::days>(t + kLocal) - kLocal;   // local midnight
    calendar({.name = "Work"},
             vevent("tokyo-1", "Tokyo weekly",
                    fmt::format("DTSTART;TZID=Asia/Tokyo:{}\r\nDTEND;TZID=Asia/Tokyo:{}\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n",
                                ics_wall(t, 9h, false), ics_wall(t + 1h, 9h, false))) +
                 vevent("float-1", "Float weekly",
                        fmt::format("DTSTART:{0}T090000\r\nDTEND:{0}T093000\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n",
                                    ics_wall(t, kLocal, true))) +
                 vevent("day-1", "Day weekly",
                        fmt::format("DTSTART;VALUE=DATE:{}\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n", ics_wall(t, kLocal, true))) +
                 vevent("dur-1", "Duration", fmt::format("DTSTART:{}\r\nDURATION:PT45M\r\n", ics_utc(t))) +
                 vevent("ex-1", "Daily",
                        fmt::format("DTSTART:{}\r\nDTEND:{}\r\nRRULE:FREQ=DAILY;COUNT=4\r\nEXDATE:{}\r\n", ics_utc(t),
                                    ics_utc(t + 30min), ics_utc(t + 24h))) +
                 vevent("ex-1", "Moved",
                        fmt::format("RECURRENCE-ID:{}\r\nDTSTART:{}\r\nDTEND:{}\r\n", ics_utc(t + 48h),
                                    ics_utc(t + 50h), ics_utc(t + 51h))));
    auto result = scan_macos_calendar_data(db);
    ASSERT_TRUE(result) << result.error().message();

    const auto iso = [](SystemTime at) { return to_rfc3339_seconds(at); };
    std::vector<std::string> want;
    for (int week = 0; week < 3; ++week) {
        const auto at = t + week * 7 * 24h;
        const auto local_day = day + week * 7 * 24h;
        want.push_back(fmt::format("tokyo-1#{} {} {}", ics_wall(at, 9h, false), iso(at), iso(at + 1h)));
        want.push_back(fmt::format("float-1#{}T090000Z {} {}", ics_wall(local_day, kLocal, true),
                                   iso(local_day + 9h), iso(local_day + 9h + 30min)));
        want.push_back(fmt::format("day-1#{} {} {}", ics_wall(local_day, kLocal, true), iso(local_day),
                                   iso(local_day + 24h)));
    }
    want.push_back(fmt::format("dur-1 {} {}", iso(t), iso(t + 45min)));
    want.push_back(fmt::format("ex-1#{} {} {}", ics_utc(t), iso(t), iso(t + 30min)));
    want.push_back(fmt::format("ex-1#{} {} {}", ics_utc(t + 48h), iso(t + 50h), iso(t + 51h)));
    want.push_back(fmt::format("ex-1#{} {} {}", ics_utc(t + 72h), iso(t + 72h), iso(t + 72h + 30min)));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rows("SELECT external_id || ' ' || json_extract(metadata_json, '$.start_at') || ' ' || "
                   "json_extract(metadata_json, '$.end_at') FROM local_source_items ORDER BY 1"),
              want);
    EXPECT_EQ(text("SELECT title FROM local_source_items WHERE external_id = 'ex-1#" + ics_utc(t + 48h) + "'"), "Moved");
}

// An event repeating every minute becomes at most its limit of occurrences (a setting), and a
// scan at most its own, the earliest kept; the run and the message say how many were left out
// and of which event.
TEST_F(EdsScans, RepeatingEventsImportAtMostTheirLimit) {
    ASSERT_TRUE(db::set_setting(db, kCalendarMaxEventOccurrencesSetting, "40"));
    ASSERT_TRUE(db::set_setting(db, kCalendarMaxOccurrencesSetting, "100"));
    const SystemTime start = minute_of(std::chrono::system_clock::now()) + 5min;
    std::string pings;
    for (int i = 0; i < 3; ++i)
        pings += vevent(fmt::format("ping-{}", i), fmt::format("Ping {}", i),
                        fmt::format("DTSTART:{}\r\nDTEND:{}\r\nRRULE:FREQ=MINUTELY;COUNT=2000\r\n",
                                    ics_utc(start + i * 1min), ics_utc(start + i * 1min + 30s)));
    calendar({.name = "Pings"}, pings);
    calendar({.name = "Work"}, vevent("review-1", "Design review",
                                      fmt::format("DTSTART:{}\r\nDTEND:{}\r\n", ics_utc(start + 48h),
                                                  ics_utc(start + 49h))));
    auto result = scan_macos_calendar_data(db);
    ASSERT_TRUE(result) << result.error().message();
    // 40 of each ping and the review are 121; the scan keeps the earliest 100.
    EXPECT_EQ(result->imported_count, 100);
    const std::vector<std::string> left_out{
        "Left out 1960 occurrences of \"Ping 0\" in Pings: at most 40 of one event are imported.",
        "Left out 1960 occurrences of \"Ping 1\" in Pings: at most 40 of one event are imported.",
        "Left out 1960 occurrences of \"Ping 2\" in Pings: at most 40 of one event are imported.",
        "Left out 21 more occurrences: at most 100 are imported from one scan."};
    EXPECT_EQ(run_row(), fmt::format("completed 100 100 0 0 {}", nlohmann::json(left_out).dump()));
    EXPECT_EQ(result->message, fmt::format("Imported 100 local calendar events. {} {} {} The run lists 1 more.",
                                           left_out[0], left_out[1], left_out[2]));
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_source_items WHERE external_id LIKE 'review-1%'"), 0);
    EXPECT_EQ(text("SELECT COALESCE(last_error, '<none>') FROM local_sources WHERE id = 'macos_calendar'"), "<none>");
}

TEST_F(EdsScans, TheDesktopsAddressBooksGoIntoPeople) {
    ASSERT_TRUE(db::upsert_person(db, "p-lee", "Lee Park", "Designer", std::nullopt, std::nullopt));
    address_book({.name = "Team"},
                 {"BEGIN:VCARD\r\nVERSION:3.0\r\nN:Reyes;Dana;;;\r\nFN:Dana Reyes\r\nORG:Acme;R&D\r\nTITLE:CTO\r\n"
                  "EMAIL;TYPE=WORK:dana@acme.example\r\nEMAIL;TYPE=HOME:dana@home.example\r\nEND:VCARD",
                  // Written by a program that fills in only the name as shown.
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nFN:Lee Park\r\nEMAIL:lee@example.com\r\nEND:VCARD",
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nFN:\r\nORG:Globex\r\nEND:VCARD",
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Okafor; Ada ;;;\r\nFN:Ada Okafor\r\nEND:VCARD",
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nFN: \r\nEND:VCARD",
                  // A contact list is no person.
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Launch crew\r\nX-EVOLUTION-LIST:TRUE\r\nEND:VCARD"});
    address_book({.name = "Old friends", .enabled = false},
                 {"BEGIN:VCARD\r\nVERSION:3.0\r\nN:Hidden;Sam;;;\r\nFN:Sam Hidden\r\nEND:VCARD"});

    auto result = scan_macos_contacts_data(db);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->message, "Imported 4 local contacts into People.");
    EXPECT_EQ(run_row(), "completed 5 4 0 0 []");
    EXPECT_EQ(text("SELECT permission_status || ' ' || status || ' ' || display_name FROM local_sources "
                   "WHERE id = 'macos_contacts'"),
              "granted ready Desktop Contacts");
    EXPECT_EQ(rows("SELECT name || ' | ' || COALESCE(role, '-') || ' | ' || COALESCE(organization, '-') FROM people "
                   "ORDER BY name"),
              (std::vector<std::string>{"Ada Okafor | - | -", "Dana Reyes | CTO | Acme", "Globex | - | Globex",
                                        "Lee Park | Designer | -"}));
    EXPECT_EQ(text("SELECT external_id || ' ' || mapped_id || ' ' || metadata_json FROM local_source_items "
                   "WHERE title = 'Dana Reyes'"),
              fmt::format(R"({} {} {{"email":"dana@acme.example","organization":"Acme","role":"CTO"}})",
                          stable_hash("Dana Reyes|Acme|dana@acme.example"),
                          text("SELECT id FROM people WHERE name = 'Dana Reyes'")));

    auto again = scan_macos_contacts_data(db);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->imported_count, 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM people"), 4);
}

TEST_F(EdsScans, AtMostAThousandContactsAreRead) {
    std::vector<std::string> cards;
    for (int i = 0; i < 1005; ++i)
        cards.push_back(fmt::format("BEGIN:VCARD\r\nVERSION:3.0\r\nN:{0};Person;;;\r\nFN:Person {0}\r\nEND:VCARD", i));
    address_book({.name = "Everyone"}, cards);
    auto result = scan_macos_contacts_data(db);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->imported_count, 1000);
    EXPECT_EQ(run_row(), "completed 1000 1000 0 0 []");
}

}  // namespace
}  // namespace qv::integrations
