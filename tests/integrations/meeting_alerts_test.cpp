// Meeting alerts on a real listener.db, with the clock and the time zone (TZ) set by each test:
// which preps alert and when, that each (prep, kind) alerts once, the event and notification
// texts, the shared tray helpers and the background start.
#include "integrations/meeting_alerts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/runtime.h"
#include "db/database.h"
#include "db/preps.h"
#include "support/log_capture.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace qv::integrations::alerts {
namespace {

using namespace std::chrono_literals;

using test::ScopedTimeZone;

// The text must be one parse_sqlite_utc can read: the optional is dereferenced unchecked, so
// callers pass literals known to parse.
SystemTime utc(std::string_view text) { return *parse_sqlite_utc(text); }

// What add_prep stores. `start` goes into the column as it stands, so a test can give an offset, a
// T separator or a local time that does not exist.
struct Prep {
    std::string id;
    std::string start;
    std::string title = "Standup";
};

// Each test has its own directory, database and clock. The zone starts as UTC because a start
// without an offset is read as local time; under UTC that text and the clock agree. `dir` is
// declared before `database`, so the database closes before its directory goes.
struct AlertsTest : ::testing::Test {
    test::TempDir dir{"alerts"};
    ScopedTimeZone zone{"UTC"};
    std::optional<db::Database> database;
    ManualClock clock;
    test::RecordedEvents events;
    // Guards `notified`, because the worker test calls the notify callback from a runtime thread.
    // Tests that call a pass directly read the list without the lock once the pass has returned.
    std::mutex notified_mutex;
    std::vector<std::pair<std::string, std::string>> notified;
    std::atomic<int> tray_refreshes{0};

    // Every test begins at 13:00:00 UTC, which is 9:00 AM in New York on this date. A failed
    // ASSERT here keeps the test body from running with an empty `database`.
    void SetUp() override {
        set_clock(utc("2025-06-02 13:00:00"));
        auto opened = db::Database::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().describe();
        database.emplace(std::move(*opened));
    }
    // The clock moves only by a difference, which may be negative: going from 13:00:00 to 12:50:00
    // advances it by -600 s.
    void set_clock(SystemTime now) { clock.advance(now - clock.system_now()); }
    // The callbacks capture `this` and the pointers lead into the fixture, so nothing may still
    // use the returned value once the fixture is gone. They record or count calls instead of
    // showing anything.
    AlertApp app() {
        return {.events = &events,
                .notify =
                    [this](std::string_view title, std::string_view body) {
                        std::lock_guard lock(notified_mutex);
                        notified.emplace_back(title, body);
                    },
                .refresh_tray =
                    [this](db::Database&) -> Status {
                        ++tray_refreshes;
                        return {};
                    },
                .clock = &clock};
    }
    // The start and the likely-meeting flag are set by updates after the row exists. Both matter:
    // a prep whose flag is NULL does not alert. A failed ASSERT leaves only this helper, not the
    // test that called it.
    void add_prep(const Prep& p) {
        ASSERT_TRUE(db::create_meeting_prep(*database, p.id, p.title, std::nullopt, std::nullopt, std::nullopt));
        ASSERT_TRUE(db::update_meeting_prep_field(*database, p.id, "scheduled_start_at", p.start));
        ASSERT_TRUE(db::update_meeting_prep_field(*database, p.id, "is_likely_meeting", "1"));
    }
    // A prep starting `offset` after the clock's now, written as SQLite UTC text.
    void add_prep_in(const std::string& id, std::chrono::seconds offset) {
        // The text has no offset, so a pass reads it as local time. The wanted distance from now
        // therefore holds only while the zone is UTC.
        add_prep({id, to_sqlite_utc(clock.system_now() + offset)});
    }
    // Runs one pass on the calling thread and returns how many alerts it raised. An error is
    // recorded as a test failure and then counted as 0, so the test goes on without reading a
    // missing value.
    std::size_t pass() {
        auto raised = run_due_alerts_for_app(app(), dir.path());
        EXPECT_TRUE(raised) << raised.error().describe();
        return raised ? *raised : 0;
    }
    // Parsing sorts the keys of each object, so this serves for values only. The test of the key
    // order compares the raw payloads instead.
    std::vector<nlohmann::json> alerts() {
        std::vector<nlohmann::json> out;
        for (const auto& p : events.payloads("meeting-alert:due")) out.push_back(nlohmann::json::parse(p));
        return out;
    }
    // Each row reads prep/kind/fired-dismissed: "p1/soon/10" has fired, "/01" was dismissed
    // without firing and "/11" is both. A failed query also returns an empty list, but the EXPECT
    // has failed the test by then.
    std::vector<std::string> state_rows() {
        // The parentheses are needed: || binds tighter than IS NOT NULL in SQLite, so without them
        // the test would apply to the joined text. Ordering by both columns makes the rows
        // comparable as a list.
        auto rows = database->query(
            "SELECT prep_id || '/' || alert_kind || '/' || (fired_at IS NOT NULL) || (dismissed_at IS NOT NULL) "
            "FROM meeting_alert_state ORDER BY prep_id, alert_kind",
            {}, [](const db::Statement& row) { return row.text(0); });
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<std::string>{};
    }
};

struct WindowCase {
    const char* name;
    std::int64_t offset_s;   // start minus now
    const char* want_kind;   // nullptr: no alert
};

// AlertsTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
struct AlertWindow : AlertsTest, ::testing::WithParamInterface<WindowCase> {};

// The clock stands on a whole second, so the reported seconds must equal the offset exactly. The
// cases without an alert return early, before got[0] is read.
TEST_P(AlertWindow, RaisesTheKindOfTheSecondsUntilTheStart) {
    const auto& c = GetParam();
    add_prep_in("p1", std::chrono::seconds(c.offset_s));
    ASSERT_EQ(pass(), c.want_kind ? 1u : 0u);
    if (!c.want_kind) {
        EXPECT_TRUE(alerts().empty());
        return;
    }
    auto got = alerts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["alert_kind"], c.want_kind);
    EXPECT_EQ(got[0]["starts_in_seconds"], c.offset_s);
}

// Both windows include their ends: 120 down to 0 seconds ahead is "soon", -1 to -300 is
// "starting". The cases 121 and -301 lie one second outside and raise nothing.
INSTANTIATE_TEST_SUITE_P(Alerts, AlertWindow,
                         ::testing::Values(WindowCase{"two_minutes_ahead", 120, "soon"},
                                           WindowCase{"just_over_two_minutes", 121, nullptr},
                                           WindowCase{"starting_now", 0, "soon"},
                                           WindowCase{"one_second_late", -1, "starting"},
                                           WindowCase{"five_minutes_late", -300, "starting"},
                                           WindowCase{"just_over_five_minutes_late", -301, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// The clock's .600 makes both distances fractional. Truncation turns -299.6 into -299, where
// rounding down would give -300; 119.4 becomes 119 either way.
TEST_F(AlertsTest, SecondsAreTruncatedTowardZero) {
    set_clock(utc("2025-06-02 13:00:00.600"));
    add_prep({"ahead", "2025-06-02 13:02:00"});    // 119.4 s
    add_prep({"behind", "2025-06-02 12:55:01"});   // -299.6 s
    ASSERT_EQ(pass(), 2u);
    auto got = alerts();
    ASSERT_EQ(got.size(), 2u);
    // "behind" was added second but comes first, because alerts are raised in order of start.
    EXPECT_EQ(got[0]["starts_in_seconds"], -299);
    EXPECT_EQ(got[1]["starts_in_seconds"], 119);
}

// A prep passes through both windows as the clock moves, and each window may raise its alert once,
// however many passes fall inside it.
TEST_F(AlertsTest, EachKindAlertsOncePerPrep) {
    add_prep_in("p1", 60s);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(pass(), 0u);   // the same window again
    // The start was 60 s ahead, so 90 s later it is 30 s past and falls in the "starting" window.
    set_clock(clock.system_now() + 90s);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(pass(), 0u);
    std::vector<std::string> kinds;
    for (const auto& a : alerts()) kinds.push_back(a["alert_kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"soon", "starting"}));
    EXPECT_EQ(tray_refreshes.load(), 4);   // every pass, with or without alerts
    EXPECT_EQ(notified.size(), 2u);
}

// A dismissal that comes before its alert is stored as a row of its own, and a later pass takes
// that row as a reason not to raise the kind.
TEST_F(AlertsTest, DismissingAKindFirstSuppressesOnlyThatKind) {
    add_prep_in("p1", 60s);
    ASSERT_TRUE(dismiss_alert(*database, "p1", "starting"));
    EXPECT_EQ(pass(), 1u);
    set_clock(clock.system_now() + 90s);
    EXPECT_EQ(pass(), 0u);
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0]["alert_kind"], "soon");
    // A fired pair gains its dismissal time too.
    ASSERT_TRUE(dismiss_alert(*database, "p1", "soon"));
    // "starting" still reads 01: the suppressed alert was never marked as fired, although a pass
    // ran inside its window.
    EXPECT_EQ(state_rows(), (std::vector<std::string>{"p1/soon/11", "p1/starting/01"}));
}

// The call succeeds all the same, so a caller cannot tell from the result that no row was written.
TEST_F(AlertsTest, DismissingAnUnknownPrepStoresNothing) {
    ASSERT_TRUE(dismiss_alert(*database, "no-such-prep", "soon"));
    EXPECT_TRUE(state_rows().empty());
}

// All four preps start at the same moment, so only the flag, the status or the scope can decide.
// Each of the first three is spoiled in exactly one of these.
TEST_F(AlertsTest, OnlyQualifyingPrepsAlert) {
    add_prep_in("null-flag", 60s);
    add_prep_in("live", 60s);
    add_prep_in("other-scope", 60s);
    add_prep_in("qualifies", 60s);
    ASSERT_TRUE(database->execute("UPDATE meeting_prep SET is_likely_meeting = NULL WHERE id = 'null-flag'"));
    ASSERT_TRUE(db::update_meeting_prep_field(*database, "live", "status", "live"));
    ASSERT_TRUE(database->execute("UPDATE meeting_prep SET local_scope = 'account:other' WHERE id = 'other-scope'"));
    ASSERT_EQ(pass(), 1u);
    EXPECT_EQ(alerts()[0]["prep_id"], "qualifies");
    // Dismissing a prep of another scope succeeds but leaves no row, so the single state row is
    // the one the pass wrote for "qualifies".
    ASSERT_TRUE(dismiss_alert(*database, "other-scope", "soon"));
    EXPECT_EQ(state_rows(), (std::vector<std::string>{"qualifies/soon/10"}));
}

// The preps are added latest start first: p00 starts in 100 s, p24 in 76 s. The first twenty by
// start are thus p24 to p05, and p04 to p00 (96 to 100 s) are left out although their window is
// open too.
TEST_F(AlertsTest, APassConsidersTheFirstTwentyByStart) {
    for (int i = 0; i < 25; ++i) add_prep_in(fmt::format("p{:02}", i), std::chrono::seconds(100 - i));
    ASSERT_EQ(pass(), 20u);
    auto got = alerts();
    EXPECT_EQ(got.front()["prep_id"], "p24");   // the earliest start
    EXPECT_EQ(got.back()["prep_id"], "p05");
    // The twenty still hold the window: the other five are not looked at while they do.
    EXPECT_EQ(pass(), 0u);
}

// In New York 02:30 does not exist on the March day and 01:30 comes twice on the November day, so
// neither text names one instant. The clock is put inside the query's window each time, so the
// silence comes from the failed reading and not from the distance.
TEST_F(AlertsTest, LocalTimesInADaylightSavingChangeNeverAlert) {
    ScopedTimeZone new_york("America/New_York");
    add_prep({"skipped-hour", "2025-03-09 02:30:00"});
    set_clock(utc("2025-03-09 02:30:00"));   // where SQLite's window puts the text
    EXPECT_EQ(pass(), 0u);
    // The March prep is still stored, but it now lies months outside the window and cannot affect
    // the second pass.
    add_prep({"repeated-hour", "2025-11-02 01:30:00"});
    set_clock(utc("2025-11-02 01:30:00"));
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(alerts().empty());
}

// 09:01 at -04:00 is 13:01 UTC, 60 s after the clock. Were the offset ignored, the start would lie
// about four hours in the past and raise nothing.
TEST_F(AlertsTest, AnOffsetIsComparedAsItsUtcInstant) {
    ScopedTimeZone new_york("America/New_York");
    add_prep({"offset", "2025-06-02T09:01:00-04:00", "Review"});
    ASSERT_EQ(pass(), 1u);
    EXPECT_EQ(alerts()[0]["starts_in_seconds"], 60);
}

// Fields the prep lacks are sent as null, not left out, and the start is sent as the stored text.
// Only the notification converts it: 13:01 UTC becomes 9:01 AM in New York.
TEST_F(AlertsTest, TheEventHasItsEightKeysInOrderAndTheNotificationTheLocalTime) {
    ScopedTimeZone new_york("America/New_York");
    add_prep({"p1", "2025-06-02T13:01:00Z", "Quarterly planning"});
    ASSERT_TRUE(db::update_meeting_prep_field(*database, "p1", "calendar_name", "Work"));
    ASSERT_EQ(pass(), 1u);
    // Compared as text, because a parsed object would no longer show the order of its keys.
    EXPECT_EQ(events.payloads("meeting-alert:due"),
              (std::vector<std::string>{
                  R"({"prep_id":"p1","title":"Quarterly planning","alert_kind":"soon",)"
                  R"("scheduled_start_at":"2025-06-02T13:01:00Z","scheduled_end_at":null,"calendar_name":"Work",)"
                  R"("meeting_location":null,"starts_in_seconds":60})"}));
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0], (std::pair<std::string, std::string>{"Qel meeting", "Quarterly planning starts at 9:01 AM"}));
}

// The rows of a pass are stored together or not at all, and events and notifications go out only
// once they are stored. A failed pass therefore loses no alert: the next one finds them all still
// due.
TEST_F(AlertsTest, AFailedInsertRecordsNoneAndTheNextPassRaisesThemAll) {
    // The trigger below needs the state table, and no pass has run yet that could have created it.
    ASSERT_TRUE(alerts::ensure_schema(*database));
    add_prep_in("a", 30s);
    add_prep_in("b", 60s);
    // Only the row of "b" is refused. The text given to RAISE becomes the message of the error
    // that the pass returns.
    ASSERT_TRUE(database->execute_batch(
        "CREATE TRIGGER refuse_b BEFORE INSERT ON meeting_alert_state WHEN NEW.prep_id = 'b' "
        "BEGIN SELECT RAISE(ABORT, 'alert state is read-only'); END;"));
    auto failed = run_due_alerts_for_app(app(), dir.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "alert state is read-only");
    // "a" starts earlier and nothing refuses its row, so an empty table shows that one refused
    // insert takes the others of the pass with it.
    EXPECT_TRUE(state_rows().empty());
    EXPECT_TRUE(alerts().empty());
    EXPECT_TRUE(notified.empty());

    ASSERT_TRUE(database->execute_batch("DROP TRIGGER refuse_b;"));
    EXPECT_EQ(pass(), 2u);
}

// An empty table gives a successful result with no meeting in it. At 13:00:00 "long-gone" is 301 s
// past, one second too old, and "now" wins over "next-week" by its earlier start, although it was
// added last.
TEST_F(AlertsTest, TheCurrentMeetingIsTheEarliestNotMoreThanFiveMinutesPast) {
    EXPECT_EQ(current_meeting(*database, &clock).value(), std::nullopt);
    add_prep({"long-gone", "2025-06-02 12:54:59"});
    add_prep({"next-week", "2025-06-09 13:00:00"});
    add_prep({"now", "2025-06-02 13:00:00"});
    auto now = current_meeting(*database, &clock);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((*now)->prep_id, "now");
    EXPECT_EQ((*now)->alert_kind, "starting");   // 0 s counts as started here
    EXPECT_EQ((*now)->starts_in_seconds, 0);
    // A dismissal silences the alert only: the meeting stays the current one.
    ASSERT_TRUE(dismiss_alert(*database, "now", "starting"));
    EXPECT_EQ(current_meeting(*database, &clock).value()->prep_id, "now");

    // Ten minutes earlier "long-gone" is no longer past. It starts in 299 s, before the other two,
    // so it becomes the current meeting.
    set_clock(utc("2025-06-02 12:50:00"));
    now = current_meeting(*database, &clock);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((*now)->prep_id, "long-gone");
    EXPECT_EQ((*now)->alert_kind, "soon");
    EXPECT_EQ((*now)->starts_in_seconds, 299);
}

// At 13:00:00 a readable 13:03:00 would be 180 s ahead and "soon". The answer of 0 s and
// "starting" is thus the fallback for a start that cannot be read, and the label falls back to the
// stored text.
TEST_F(AlertsTest, TheCurrentMeetingOfAnUnreadableStartIsStartingNow) {
    add_prep({"p1", "2025-06-02T13:03:00"});   // SQLite reads it; without an offset parse_time does not
    auto now = current_meeting(*database, &clock);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((*now)->alert_kind, "starting");
    EXPECT_EQ((*now)->starts_in_seconds, 0);
    EXPECT_EQ(time_label(**now), "2025-06-02T13:03:00");
}

// The NULL id cannot be read as a prep's id. A pass leaves such a row out and still succeeds,
// while current_meeting returns the error instead of claiming that there is no meeting.
TEST_F(AlertsTest, AnUnreadableRowIsSkippedByAPassButAnErrorForTheCurrentMeeting) {
    add_prep_in("p1", 60s);
    ASSERT_TRUE(database->execute("UPDATE meeting_prep SET id = NULL WHERE id = 'p1'"));
    EXPECT_EQ(pass(), 0u);
    EXPECT_FALSE(current_meeting(*database, &clock));
}

// The prep is stored before the worker starts, so its first pass can find it. `runtime` is a local
// and goes before the fixture that the callbacks point into.
TEST_F(AlertsTest, TheWorkerRunsItsFirstPassAtOnce) {
    add_prep_in("p1", 60s);
    Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 2});
    TaskHandle worker = spawn_worker(runtime, app(), dir.path());
    EXPECT_TRUE(test::wait_until([&] { return alerts().size() == 1; }));
    worker.cancel();
}

// `zone` is the TZ in force while the text is read. An unreadable text still has a label: the text
// itself.
struct TimeCase {
    const char* name;
    const char* zone;
    std::string text;
    std::optional<std::string> want_utc;   // nullopt: unreadable
    std::string want_label;
};

class ParseTime : public ::testing::TestWithParam<TimeCase> {};

// The instant is compared as SQLite text in whole seconds, so the .250 of one case does not show.
// parse_time and time_label are called under the same zone, since both depend on it.
TEST_P(ParseTime, ReadsOffsetsAndUnambiguousLocalTimes) {
    const auto& c = GetParam();
    ScopedTimeZone zone(c.zone);
    auto got = parse_time(c.text);
    EXPECT_EQ(got ? std::optional(to_sqlite_utc(*got)) : std::nullopt, c.want_utc);
    EXPECT_EQ(time_label(MeetingAlert{.scheduled_start_at = c.text}), c.want_label);
}

// A label follows the machine's zone, not the offset in the text: 13:05 at +02:00 reads 11:05 AM
// under UTC. The two local New York cases differ by an hour in their offset (4 h in June, 5 h in
// January) and also cover midnight as 12 AM and noon as 12 PM.
INSTANTIATE_TEST_SUITE_P(
    Alerts, ParseTime,
    ::testing::Values(
        TimeCase{"utc_z", "UTC", "2025-06-02T13:05:00Z", "2025-06-02 13:05:00", "1:05 PM"},
        TimeCase{"offset", "America/New_York", "2025-06-02T09:05:00-04:00", "2025-06-02 13:05:00", "9:05 AM"},
        TimeCase{"fraction_and_offset", "UTC", "2025-06-02T13:05:00.250+02:00", "2025-06-02 11:05:00", "11:05 AM"},
        TimeCase{"local_summer", "America/New_York", "2025-06-02 00:05:00", "2025-06-02 04:05:00", "12:05 AM"},
        TimeCase{"local_winter", "America/New_York", "2025-01-02 12:30:00", "2025-01-02 17:30:00", "12:30 PM"},
        TimeCase{"skipped_hour", "America/New_York", "2025-03-09 02:30:00", std::nullopt, "2025-03-09 02:30:00"},
        TimeCase{"repeated_hour", "America/New_York", "2025-11-02 01:30:00", std::nullopt, "2025-11-02 01:30:00"},
        TimeCase{"no_offset_with_t", "UTC", "2025-06-02T13:05:00", std::nullopt, "2025-06-02T13:05:00"},
        TimeCase{"not_a_time", "UTC", "tomorrow at nine", std::nullopt, "tomorrow at nine"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClipCase {
    const char* name;
    std::string in;
    std::string want;
};

class Clipped : public ::testing::TestWithParam<ClipCase> {};

TEST_P(Clipped, KeepsTwentyEightCharacters) { EXPECT_EQ(clipped(GetParam().in), GetParam().want); }

// The limit counts characters, and the three dots come on top: 29 letters become 28 plus "...",
// while 28 stay as they are. In the last case the first emoji is the 28th character and is kept
// with all four bytes; the second is dropped.
INSTANTIATE_TEST_SUITE_P(
    Alerts, Clipped,
    ::testing::Values(ClipCase{"twenty_nine", std::string(29, 'a'), std::string(28, 'a') + "..."},
                      ClipCase{"twenty_eight", std::string(28, 'a'), std::string(28, 'a')},
                      // 29 two-byte characters: cut after the 28th, not after 28 bytes.
                      ClipCase{"accented", [] {
                                   std::string s;
                                   for (int i = 0; i < 29; ++i) s += "\xC3\xA9";
                                   return s;
                               }(),
                               [] {
                                   std::string s;
                                   for (int i = 0; i < 28; ++i) s += "\xC3\xA9";
                                   return s + "...";
                               }()},
                      ClipCase{"emoji_at_the_cut", std::string(27, 'a') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
                               std::string(27, 'a') + "\xF0\x9F\x98\x80..."}),
    [](const auto& info) { return std::string(info.param.name); });

// The three flags are atomic because the test sets them while a runtime thread may be reading them
// through the callbacks.
struct BackgroundStartTest : ::testing::Test {
    Runtime runtime{Runtime::Options{.task_threads = 1, .blocking_threads = 2}};
    test::LogCapture log{true};
    std::atomic<bool> starting{false}, current{false}, recording{false};
    std::mutex started_mutex;
    std::vector<std::string> started;   // "<title>|<prep>|<muted>" of each start

    // `grace` is how long the start waits before it looks at the flags, and `answer` is what
    // start_session returns. The call is recorded before the answer is given, so a failing start
    // is listed too.
    BackgroundStart start(std::chrono::milliseconds grace, Result<std::string> answer = std::string("s1")) {
        auto text = [](const std::optional<std::string>& v) { return v.value_or("-"); };
        return {.start_in_progress = [this] { return starting.load(); },
                .has_current_session = [this] { return current.load(); },
                .is_recording = [this] { return recording.load(); },
                .start_session =
                    [this, answer, text](std::optional<std::string> title, std::optional<std::string> prep,
                                         std::optional<bool> muted) {
                        std::lock_guard lock(started_mutex);
                        // The mute field has three outcomes: "muted", "open", or "-" when no value
                        // was passed on.
                        started.push_back(text(title) + "|" + text(prep) + "|" +
                                          (muted ? (*muted ? "muted" : "open") : "-"));
                        return answer;
                    },
                .page_grace = grace};
    }
    // The start runs in the background, so its log line is the sign that it has finished. Tests
    // wait for it before they look at `started`.
    bool logged(std::string_view line) {
        return test::wait_until([&] { return log.contains(line); });
    }
};

// The flag is set only after the call, within the 750 ms. A start that looked at the flags at once
// would find none set and would start a second recording.
TEST_F(BackgroundStartTest, DoesNothingWhenThePageStartedWithinTheGrace) {
    start_recording_from_background(runtime, start(750ms), {{"title", "Standup"}, {"prep_id", nullptr}, {"mic_muted", true}});
    recording = true;   // the page's own start, inside the grace
    ASSERT_TRUE(logged("[tray] background start skipped — start already handled"));
    EXPECT_TRUE(started.empty());
}

TEST_F(BackgroundStartTest, SkipsWhileAStartRunsOrASessionIsCurrent) {
    // One flag at a time, so each is shown to be enough by itself. The log is cleared first,
    // because the line from the first round would otherwise satisfy the wait of the second.
    for (auto* flag : {&starting, &current}) {
        log.clear();
        *flag = true;
        start_recording_from_background(runtime, start(0ms), nlohmann::json::object());
        EXPECT_TRUE(logged("[tray] background start skipped — start already handled"));
        *flag = false;
    }
    EXPECT_TRUE(started.empty());
}

TEST_F(BackgroundStartTest, StartsWithTheFieldsOfTheirType) {
    start_recording_from_background(runtime, start(0ms), {{"title", "Standup"}, {"prep_id", "p1"}, {"mic_muted", true}});
    ASSERT_TRUE(logged("[tray] background start_session -> session_id=s1"));
    // A number as title and a string as mute flag are treated like missing fields: the session is
    // still started, with no value for any of the three, which is recorded as "-|-|-".
    start_recording_from_background(runtime, start(0ms, fail("Session start already in progress")),
                                    {{"title", 7}, {"prep_id", nullptr}, {"mic_muted", "yes"}});
    ASSERT_TRUE(logged("[tray] background start_session error: Session start already in progress"));
    std::lock_guard lock(started_mutex);
    EXPECT_EQ(started, (std::vector<std::string>{"Standup|p1|muted", "-|-|-"}));
}

}  // namespace
}  // namespace qv::integrations::alerts
