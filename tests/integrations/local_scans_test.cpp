// The desktop calendar and contacts scans on a real listener.db: the read of Evolution Data
// Server where there is none (no session bus, a bus without it), and everything after the read
// driven through a scripted DesktopData. The reads of a real EDS are in eds_scans_test.cpp.
#include "integrations/local_scans.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/people.h"
#include "db/state.h"
#include "integrations/home.h"
#include "store_fixture.h"
#include "support/private_bus.h"
#include "support/time_zone.h"

namespace qv::integrations {
namespace {

using test_support::IntegrationsStore;

// Answers each read from fixed rows or a fixed error, and keeps the window it was asked for.
class ScriptedDesktop final : public DesktopData {
public:
    Result<std::vector<CalendarEvent>> events = std::vector<CalendarEvent>{};
    CalendarReadGaps gaps;
    Result<std::vector<ContactRow>> people = std::vector<ContactRow>{};
    // Mutable because the reads are const. Each stays empty until a read has asked, so a test can
    // assert that the scan reached the reader before it looks at the values.
    mutable std::optional<std::pair<SystemTime, SystemTime>> window;
    mutable std::optional<CalendarReadLimits> limits;
    mutable std::optional<std::size_t> limit;

    Result<CalendarRead> calendar_events(SystemTime from, SystemTime to, const CalendarReadLimits& asked) const override {
        window.emplace(from, to);
        limits = asked;
        // An error wins over the gaps: a scripted failure returns nothing but its message,
        // whatever gaps holds.
        if (!events) return std::unexpected(events.error());
        return CalendarRead{.events = *events, .gaps = gaps};
    }
    // Records the limit but does not apply it. Handing over more rows than asked for is what lets
    // a test see whether the scan cuts the list itself.
    Result<std::vector<ContactRow>> contacts(std::size_t most) const override {
        limit = most;
        return people;
    }
};

struct LocalScans : IntegrationsStore {
    ScriptedDesktop desktop;
    // Status, items read, imported, preps, failures and the error array of a run, joined by
    // spaces. There is no WHERE clause, so it means something only while the table holds a single
    // run; tests that scan more than once delete the earlier runs first.
    std::string run_row() {
        return text("SELECT status || ' ' || source_item_count || ' ' || imported_count || ' ' || prep_count || ' ' || "
                    "failure_count || ' ' || error_json FROM local_import_runs");
    }
    std::string source_row(std::string_view id) {
        return text(fmt::format("SELECT permission_status || ' ' || status || ' ' || enabled || ' ' || "
                                "COALESCE(last_error, '<none>') FROM local_sources WHERE id = '{}'",
                                id));
    }
};

// ---- no Evolution Data Server ---------------------------------------------------------------

struct NoEdsCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    bool bus;   // a bus of the test's own that offers nothing; else no bus at all
    const char* message;
};

class NoEdsOnTheBus : public LocalScans, public ::testing::WithParamInterface<NoEdsCase> {};

TEST_P(NoEdsOnTheBus, BothScansFailAsNotAvailable) {
    // Declared outside the branch so that the bus lives until the end of the test; both scans need
    // its address to stay valid.
    std::optional<test::PrivateBus> bus;
    // Nothing in this test creates a socket at this path, so in the first case connecting to the
    // session bus fails.
    std::string address = "unix:path=" + (dir / "no-bus").string();
    if (GetParam().bus) {
        bus.emplace();
        ASSERT_FALSE(bus->address().empty()) << bus->error();
        address = bus->address();
    }
    // Has to be in place before the first scan; otherwise the result would depend on the session
    // bus of whoever runs the tests.
    test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    const std::string want = GetParam().message;

    // Called without a DesktopData, so this goes to the real reader and not to the scripted one.
    auto calendar = scan_macos_calendar_data(db);
    ASSERT_FALSE(calendar);
    EXPECT_EQ(calendar.error().message(), want);
    // Nothing was read, imported or prepared, yet the failed read itself counts as one failure,
    // and its message is the only entry of the error array.
    EXPECT_EQ(run_row(), fmt::format("failed 0 0 0 1 {}", nlohmann::json::array({want}).dump()));
    // The 1 is the enabled column: a failed read marks the source but does not switch it off.
    EXPECT_EQ(source_row(kMacosCalendar), "denied_or_unavailable error 1 " + want);

    exec("DELETE FROM local_import_runs");
    auto contacts = scan_macos_contacts_data(db);
    ASSERT_FALSE(contacts);
    EXPECT_EQ(contacts.error().message(), want);
    EXPECT_EQ(run_row(), fmt::format("failed 0 0 0 1 {}", nlohmann::json::array({want}).dump()));
    EXPECT_EQ(source_row(kMacosContacts), "denied_or_unavailable error 1 " + want);

    // The cards show the message; the fix they offer is the desktop's Online Accounts settings
    // where it has them, else a new try.
    for (bool settings : {false, true}) {
        SCOPED_TRACE(settings ? "with Online Accounts settings" : "without");
        // Only the desktop's actions differ between the two passes. The stored state is the same,
        // so no new scan is needed to see the offered fix change.
        auto home = integrations_home(db, BackgroundSyncStatus{}, DesktopActions{.online_accounts_settings = settings});
        ASSERT_TRUE(home) << home.error().message();
        for (const auto& s : home->sources) {
            if (s.id != kMacosCalendar && s.id != kMacosContacts) continue;
            EXPECT_EQ(s.health, "needs_attention");
            EXPECT_EQ(s.last_error, want);
            EXPECT_EQ(s.action_label, settings ? "Open Online Accounts" : "Sync now");
            EXPECT_EQ(s.action_kind, settings ? "fix_permission" : "sync");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, NoEdsOnTheBus,
    ::testing::Values(NoEdsCase{"no_session_bus", false,
                                "Evolution Data Server is not running on this desktop: there is no session bus"},
                      NoEdsCase{"bus_without_eds", true, "Evolution Data Server is not running on this desktop"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- after the read -------------------------------------------------------------------------

TEST_F(LocalScans, AFailedReadFailsTheRunWithItsMessage) {
    desktop.events = fail("Could not read the calendars of Evolution Data Server: Authentication required");
    auto result = scan_macos_calendar_data(db, desktop);
    ASSERT_FALSE(result);
    const std::string want = "Could not read the calendars of Evolution Data Server: Authentication required";
    EXPECT_EQ(result.error().message(), want);
    // Compared as parsed JSON, so spacing in the stored text does not matter.
    EXPECT_EQ(nlohmann::json::parse(text("SELECT error_json FROM local_import_runs")), nlohmann::json::array({want}));
    EXPECT_EQ(source_row(kMacosCalendar), "denied_or_unavailable error 1 " + want);
}

TEST_F(LocalScans, CalendarEventsOfTheNextThreeWeeksBecomePreps) {
    // POSIX zone strings count west as positive, so -3 means three hours ahead of UTC: 14:30Z is
    // 17:30 local time. The prep must still be stored with the UTC start, as checked below.
    test::ScopedTimeZone zone("<+03>-3");
    // The dates are fixed while the requested window moves with the clock, so the test relies on
    // the scan taking the rows as the reader gives them. Both events are imported, but only the
    // first becomes a prep, which is why the two counts below differ.
    desktop.events = std::vector<CalendarEvent>{
        {.uid = "a", .title = "Design review", .calendar = "Work", .start_at = "2025-03-12T14:30:00Z"},
        {.uid = "b", .title = "Gym", .calendar = "Home", .start_at = "2025-03-12T18:00:00Z"}};
    // The scan reads the clock itself, so its start can only be bracketed between a reading before
    // the call and one after it.
    const auto before = std::chrono::system_clock::now();
    auto result = scan_macos_calendar_data(db, desktop);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->message, "Imported 2 local calendar events.");
    EXPECT_EQ(result->prep_count, 1);
    EXPECT_EQ(text("SELECT title || ' ' || scheduled_start_at FROM meeting_prep"), "Design review 2025-03-12T14:30:00Z");
    EXPECT_EQ(source_row(kMacosCalendar), "granted ready 1 <none>");
    EXPECT_EQ(text("SELECT display_name FROM local_sources WHERE id = 'macos_calendar'"), "Desktop Calendar");

    ASSERT_TRUE(desktop.window);
    const auto [from, to] = *desktop.window;
    EXPECT_GE(from, before);
    EXPECT_LE(from, std::chrono::system_clock::now());
    // An exact comparison: both ends must come from the same clock reading, or the span would be
    // off by the time between two readings.
    EXPECT_EQ(to - from, std::chrono::days(kCalendarScanDays));
}

// The read's limits are settings; what the read could not give reaches the run, the message and,
// for a calendar that failed, the source.
TEST_F(LocalScans, TheReadsLimitsAreSettingsAndWhatItLeftOutIsTold) {
    struct Case {
        const char* name;
        const char* timeout;   // the three settings, nullptr: unset
        const char* per_event;
        const char* per_scan;
        CalendarReadLimits want;
    };
    // Taken from the type itself, so the expectation follows if the defaults change.
    const CalendarReadLimits defaults;
    // In the last case zero, a negative number and a word each fall back to the default for their
    // own setting, and the scan still succeeds.
    const Case cases[] = {
        {"unset", nullptr, nullptr, nullptr, defaults},
        {"set", "3", "25", "400", {.calendar_timeout = std::chrono::seconds(3), .max_event_occurrences = 25,
                                   .max_occurrences = 400}},
        {"not_positive_numbers", "0", "-5", "many", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings outlive a pass of the loop, so they are cleared to make nullptr really mean
        // unset, whatever an earlier case stored.
        exec("DELETE FROM app_settings");
        for (auto [key, value] : {std::pair{kCalendarScanTimeoutSetting, c.timeout},
                                  std::pair{kCalendarMaxEventOccurrencesSetting, c.per_event},
                                  std::pair{kCalendarMaxOccurrencesSetting, c.per_scan}})
            if (value) {
                ASSERT_TRUE(db::set_setting(db, key, value));
            }
        ASSERT_TRUE(scan_macos_calendar_data(db, desktop));
        ASSERT_TRUE(desktop.limits);
        EXPECT_EQ(desktop.limits->calendar_timeout, c.want.calendar_timeout);
        EXPECT_EQ(desktop.limits->max_event_occurrences, c.want.max_event_occurrences);
        EXPECT_EQ(desktop.limits->max_occurrences, c.want.max_occurrences);
    }

    // The loop above left one run per case; run_row needs the next one to be alone.
    exec("DELETE FROM local_import_runs");
    desktop.events = std::vector<CalendarEvent>{{.uid = "a", .title = "Design review", .calendar = "Work",
                                                 .start_at = "2025-03-12T14:30:00Z"}};
    // The two kinds of gap are treated differently. Both reach the message and the error array,
    // failed ones first, but only the failed calendar adds to failure_count and to the source's
    // last_error. Hence one failure below beside two errors.
    desktop.gaps = {.failed = {"Calendar \"Team\" did not answer within 3 s."},
                    .left_out = {"Left out 60 occurrences of \"Ping\" in Work: at most 40 of one event are imported."}};
    auto result = scan_macos_calendar_data(db, desktop);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->message, "Imported 1 local calendar events. Calendar \"Team\" did not answer within 3 s. Left out "
                               "60 occurrences of \"Ping\" in Work: at most 40 of one event are imported.");
    EXPECT_EQ(result->failure_count, 1);
    // The run counts as completed although a calendar failed, because the others were read. Two
    // plain strings in braces make a JSON array here, not an object.
    EXPECT_EQ(run_row(), fmt::format("completed 1 1 1 1 {}",
                                     nlohmann::json({desktop.gaps.failed[0], desktop.gaps.left_out[0]}).dump()));
    EXPECT_EQ(source_row(kMacosCalendar), "granted ready 1 Calendar \"Team\" did not answer within 3 s.");
    auto home = integrations_home(db, BackgroundSyncStatus{}, DesktopActions{});
    ASSERT_TRUE(home) << home.error().message();
    for (const auto& s : home->sources)
        if (s.id == kMacosCalendar) {
            // The source is still granted and ready, so it is the last_error left by the partial
            // read that calls for attention.
            EXPECT_EQ(s.health, "needs_attention") << "the page shows the calendar's name";
        }
}

TEST_F(LocalScans, ContactsGoIntoPeople) {
    // The first contact's name matches this person once its outer spaces are trimmed, so the scan
    // must update p-dana and not add a second Dana.
    ASSERT_TRUE(db::upsert_person(db, "p-dana", "Dana Reyes", "CTO", std::nullopt, std::nullopt));
    desktop.people = std::vector<ContactRow>{
        {.name = " Dana Reyes ", .organization = "Acme", .role = "", .email = "dana@example.com"},
        {.name = "Acme Labs", .organization = "Acme Labs"},
        {.name = "  "},
        {.organization = "Nameless"},
        {.name = "Lee Park", .role = "Designer"}};
    auto result = scan_macos_contacts_data(db, desktop);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(desktop.limit, kMaxContacts);
    EXPECT_EQ(result->message, "Imported 3 local contacts into People.");
    EXPECT_EQ(result->failure_count, 0);
    // Five rows were read and three imported. The blank name and the missing name are skipped
    // without counting as failures.
    EXPECT_EQ(run_row(), "completed 5 3 0 0 []");
    EXPECT_EQ(source_row(kMacosContacts), "granted ready 1 <none>");
    // The contact's empty role must not wipe the stored CTO, while its organization is taken over.
    EXPECT_EQ(text("SELECT role || '/' || organization FROM people WHERE id = 'p-dana'"), "CTO/Acme");
    EXPECT_EQ(text("SELECT COALESCE(role, '-') || '/' || organization FROM people WHERE name = 'Acme Labs'"),
              "-/Acme Labs");
    EXPECT_EQ(text("SELECT role FROM people WHERE name = 'Lee Park'"), "Designer");
    // The same hash serves as external_id and content_hash. It is built from the trimmed name, the
    // organization and the email; the role is not part of it. The doubled braces are fmt's escape
    // for single ones.
    EXPECT_EQ(text("SELECT title || ' ' || external_id || ' ' || content_hash || ' ' || mapped_kind || ' ' || "
                   "mapped_id || ' ' || metadata_json FROM local_source_items WHERE title = 'Dana Reyes'"),
              fmt::format("Dana Reyes {0} {0} person p-dana "
                          R"({{"email":"dana@example.com","organization":"Acme","role":""}})",
                          stable_hash("Dana Reyes|Acme|dana@example.com")));
}

TEST_F(LocalScans, SameContactsTwiceLeavePeopleAlone) {
    desktop.people = std::vector<ContactRow>{{.name = "Dana Reyes", .organization = "Acme", .role = "CTO"},
                                             {.name = "Lee Park"}};
    ASSERT_TRUE(scan_macos_contacts_data(db, desktop));
    // Makes a rewrite visible: if the second scan stored the unchanged contacts again, Dana's role
    // would go back to CTO and the comparison at the end would fail.
    exec("UPDATE people SET role = 'Edited'");
    const auto before = db::get_people(db);
    ASSERT_TRUE(before);

    exec("DELETE FROM local_import_runs");
    auto again = scan_macos_contacts_data(db, desktop);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->imported_count, 0);
    // Unchanged contacts still count as read, but neither as imported nor as failed.
    EXPECT_EQ(run_row(), "completed 2 0 0 0 []");
    auto after = db::get_people(db);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);
}

TEST_F(LocalScans, AtMostAThousandContactsAreTaken) {
    std::vector<ContactRow> rows;
    for (int i = 0; i < 1500; ++i) rows.push_back({.name = fmt::format("Person {}", i)});
    desktop.people = rows;   // a reader that gave more than it was asked for
    auto result = scan_macos_contacts_data(db, desktop);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->imported_count, 1000);
    // The item count is 1000 and not 1500, so the list is cut before it is counted, and the
    // surplus is not reported as a failure. Numbering starts at 0, so Person 999 is the last one
    // kept.
    EXPECT_EQ(run_row(), "completed 1000 1000 0 0 []");
    EXPECT_EQ(number("SELECT COUNT(*) FROM people WHERE name = 'Person 999'"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM people WHERE name = 'Person 1000'"), 0);
}

TEST_F(LocalScans, FailingContactIsCountedAndTheNextFollows) {
    desktop.people = std::vector<ContactRow>{{.name = "Dana Reyes"}, {.name = "Lee Park"}};
    // The fault hits the insert for Dana only. Lee's insert runs afterwards and succeeds, which
    // shows that one failed contact neither ends the scan nor undoes the rest.
    db.inject_fault({.sql_contains = "INSERT INTO people"});
    auto result = scan_macos_contacts_data(db, desktop);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->failure_count, 1);
    EXPECT_EQ(result->imported_count, 1);
    EXPECT_EQ(text("SELECT name FROM people"), "Lee Park");
}

}  // namespace
}  // namespace qv::integrations
