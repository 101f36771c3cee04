// The desktop calendar and contacts scans on a real listener.db: this system's runners, and
// everything after the scripts driven through a scripted runner.
#include "integrations/local_scans.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/people.h"
#include "store_fixture.h"

namespace qv::integrations {
namespace {

using test_support::IntegrationsStore;

constexpr const char* kBothFailCalendar =
    "Native macOS framework bridge unavailable: not available on this system; Calendar.app fallback failed: "
    "Local automation failed: not available on this system";

// Answers each script from a fixed output or error.
class ScriptedRunner final : public ScriptRunner {
public:
    Result<std::string> framework = fail("EventKit access denied: no");
    Result<std::string> automation = fail("Local automation failed: -1743");
    mutable int framework_calls = 0, automation_calls = 0;

    Result<std::string> run_framework(LocalScript) const override {
        ++framework_calls;
        return framework;
    }
    Result<std::string> run_automation(LocalScript) const override {
        ++automation_calls;
        return automation;
    }
};

struct LocalScans : IntegrationsStore {
    ScriptedRunner runner;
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

TEST_F(LocalScans, SystemRunnersFailWithTheCombinedMessage) {
    auto calendar = scan_macos_calendar_data(db);
    ASSERT_FALSE(calendar);
    EXPECT_EQ(calendar.error().message(), kBothFailCalendar);
    EXPECT_EQ(run_row(), fmt::format("failed 0 0 0 1 {}", nlohmann::json::array({kBothFailCalendar}).dump()));
    EXPECT_EQ(source_row(kMacosCalendar), fmt::format("denied_or_unavailable error 1 {}", kBothFailCalendar));
    EXPECT_EQ(number("SELECT failure_count FROM local_sources WHERE id = 'macos_calendar'"), 1);
    EXPECT_EQ(text("SELECT display_name FROM local_sources WHERE id = 'macos_calendar'"), "macOS Calendar");

    auto contacts = scan_macos_contacts_data(db);
    ASSERT_FALSE(contacts);
    EXPECT_EQ(contacts.error().message(),
              "Native macOS framework bridge unavailable: not available on this system; Contacts.app fallback failed: "
              "Local automation failed: not available on this system");
    EXPECT_EQ(text("SELECT status FROM local_sources WHERE id = 'macos_contacts'"), "error");
}

TEST_F(LocalScans, BothScriptsFailingPutTheInterpreterFirst) {
    auto result = scan_macos_calendar_data(db, runner);
    ASSERT_FALSE(result);
    const std::string want =
        "EventKit access denied: no; Calendar.app fallback failed: Local automation failed: -1743";
    EXPECT_EQ(result.error().message(), want);
    EXPECT_EQ(nlohmann::json::parse(text("SELECT error_json FROM local_import_runs")), nlohmann::json::array({want}));
    EXPECT_EQ(runner.automation_calls, 1);
}

TEST_F(LocalScans, CalendarRowsBecomePreps) {
    runner.automation = R"([{"uid":"a","title":"Design review","calendar":"Work","start_at":"2025-03-12T14:30:00.000Z",
        "end_at":null,"location":"","notes":"","attendee_count":0,"video_url":"","extra":[1]},
        {"uid":"b","title":"Gym","calendar":"Home"}])";
    auto result = scan_macos_calendar_data(db, runner);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->message, "Imported 2 local calendar events.");
    EXPECT_EQ(result->prep_count, 1);
    EXPECT_EQ(runner.framework_calls, 1);
    EXPECT_EQ(text("SELECT title || ' ' || scheduled_start_at FROM meeting_prep"), "Design review 2025-03-12T14:30:00.000Z");
    EXPECT_EQ(source_row(kMacosCalendar), "granted ready 1 <none>");
}

TEST_F(LocalScans, UnreadableOutputGivesNoRows) {
    struct Case {
        const char* name;
        const char* output;
    };
    const Case cases[] = {
        {"empty", ""},
        {"object", R"({"uid":"a"})"},
        {"not_json", "EventKit says hello"},
        {"text_attendee_count", R"([{"uid":"a","title":"Fine"},{"uid":"b","title":"Bad","attendee_count":"3"}])"},
        {"row_not_object", R"([{"uid":"a","title":"Fine"},"b"])"},
        {"fraction", R"([{"uid":"a","title":"Odd","attendee_count":1.5}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM local_import_runs");
        runner.framework = std::string(c.output);
        auto result = scan_macos_calendar_data(db, runner);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(run_row(), "completed 0 0 0 0 []");
        EXPECT_EQ(number("SELECT COUNT(*) FROM local_source_items"), 0);
    }
}

TEST_F(LocalScans, ContactsGoIntoPeople) {
    ASSERT_TRUE(db::upsert_person(db, "p-dana", "Dana Reyes", "CTO", std::nullopt, std::nullopt));
    runner.framework = R"([
        {"name":" Dana Reyes ","organization":"Acme","role":"","email":"dana@example.com"},
        {"name":"Acme Labs","organization":"Acme Labs"},
        {"name":"  "},
        {"organization":"Nameless"},
        {"name":"Lee Park","role":"Designer","email":null}])";
    auto result = scan_macos_contacts_data(db, runner);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->message, "Imported 3 local contacts into People.");
    EXPECT_EQ(result->failure_count, 0);
    EXPECT_EQ(run_row(), "completed 5 3 0 0 []");
    EXPECT_EQ(source_row(kMacosContacts), "granted ready 1 <none>");
    EXPECT_EQ(text("SELECT role || '/' || organization FROM people WHERE id = 'p-dana'"), "CTO/Acme");
    EXPECT_EQ(text("SELECT COALESCE(role, '-') || '/' || organization FROM people WHERE name = 'Acme Labs'"),
              "-/Acme Labs");
    EXPECT_EQ(text("SELECT role FROM people WHERE name = 'Lee Park'"), "Designer");
    EXPECT_EQ(text("SELECT title || ' ' || external_id || ' ' || content_hash || ' ' || mapped_kind || ' ' || "
                   "mapped_id || ' ' || metadata_json FROM local_source_items WHERE title = 'Dana Reyes'"),
              fmt::format("Dana Reyes {0} {0} person p-dana "
                          R"({{"email":"dana@example.com","organization":"Acme","role":""}})",
                          stable_hash("Dana Reyes|Acme|dana@example.com")));
}

TEST_F(LocalScans, SameContactsTwiceLeavePeopleAlone) {
    runner.automation = R"([{"name":"Dana Reyes","organization":"Acme","role":"CTO"},{"name":"Lee Park"}])";
    ASSERT_TRUE(scan_macos_contacts_data(db, runner));
    exec("UPDATE people SET role = 'Edited'");
    const auto before = db::get_people(db);
    ASSERT_TRUE(before);

    exec("DELETE FROM local_import_runs");
    auto again = scan_macos_contacts_data(db, runner);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->imported_count, 0);
    EXPECT_EQ(run_row(), "completed 2 0 0 0 []");
    auto after = db::get_people(db);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);
}

TEST_F(LocalScans, AtMostAThousandContactsAreRead) {
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < 1500; ++i) rows.push_back({{"name", fmt::format("Person {}", i)}});
    runner.framework = rows.dump();
    auto result = scan_macos_contacts_data(db, runner);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->imported_count, 1000);
    EXPECT_EQ(run_row(), "completed 1000 1000 0 0 []");
    EXPECT_EQ(number("SELECT COUNT(*) FROM people WHERE name = 'Person 999'"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM people WHERE name = 'Person 1000'"), 0);
}

TEST_F(LocalScans, FailingContactIsCountedAndTheNextFollows) {
    runner.framework = R"([{"name":"Dana Reyes"},{"name":"Lee Park"}])";
    db.inject_fault({.sql_contains = "INSERT INTO people"});
    auto result = scan_macos_contacts_data(db, runner);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->failure_count, 1);
    EXPECT_EQ(result->imported_count, 1);
    EXPECT_EQ(text("SELECT name FROM people"), "Lee Park");
}

}  // namespace
}  // namespace qv::integrations
