// The menu-bar tray on a real listener.db, with the time zone set, the clock and the background
// start's grace on manual timers, and the shell behind a double that keeps the item as a panel
// would show it and journals every window request and event in order: the menu around the
// current meeting, its rebuilds, and what each entry does.
#include "integrations/tray.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "db/database.h"
#include "db/preps.h"
#include "shell/tray.h"
#include "support/log_capture.h"
#include "support/manual_timers.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace qv::integrations::tray {
namespace {

using namespace std::chrono_literals;

// The shell as the tray reaches it: each item as a panel shows it, a main window that may be
// hidden, and one journal of window requests, quits and events, in the order they came.
class FakeShell final : public TrayHost, public shell::Tray, public EventSink {
public:
    // The id is not kept here because it is the key in items; on_menu is the callback handed over
    // at creation, which choose() calls.
    struct Item {
        std::string title, tooltip;
        shell::TrayMenu menu;
        std::function<void(const std::string&)> on_menu;
    };
    // The transparent comparator lets has() and change() look up a string_view without building a
    // string.
    std::map<std::string, Item, std::less<>> items;
    // One list for both window requests and events, so a test can prove that the window came
    // forward before the page was asked. It holds event names only; the payloads are in events.
    std::vector<std::string> journal;
    test::RecordedEvents events;
    // Only show_window("main") sets this again. A focus request does not, so a test that clears it
    // first can tell showing from merely focusing.
    bool main_visible = true;

    shell::Tray* tray() override { return this; }
    void show_window(const std::string& label) override {
        journal.push_back("show " + label);
        if (label == "main") main_visible = true;
    }
    void focus_window(const std::string& label) override { journal.push_back("focus " + label); }
    void quit() override { journal.push_back("quit"); }

    // A second create with the same id replaces the whole item, callback included. Tests that call
    // setup() again rely on this: the next choose() reaches the newest TrayApp, not the first one.
    Status create(shell::TrayItemSpec item) override {
        items[item.id] = {item.title, item.tooltip, std::move(item.menu), std::move(item.on_menu)};
        return {};
    }
    bool has(std::string_view id) const override { return items.contains(id); }
    // The setters go through change(), which runs the lambda before it returns, so capturing the
    // argument by reference is sound.
    Status set_menu(std::string_view id, shell::TrayMenu menu) override {
        return change(id, [&](Item& item) { item.menu = std::move(menu); });
    }
    Status set_tooltip(std::string_view id, std::string_view tooltip) override {
        return change(id, [&](Item& item) { item.tooltip = tooltip; });
    }
    Status set_title(std::string_view id, std::string_view title) override {
        return change(id, [&](Item& item) { item.title = title; });
    }

    // The journal gets the name and the recorder gets name and payload, so order and content can
    // be checked separately.
    void deliver(std::string_view event, std::string_view payload) override {
        journal.push_back("emit " + std::string(event));
        events.emit(event, payload);
    }

    // A person choosing the entry in the item's menu.
    void choose(const std::string& entry) { items.at(std::string(kTrayId)).on_menu(entry); }
    // Defined further down because it needs the free function of the same name, which comes after
    // the class.
    std::vector<std::string> shown() const;
    const Item& item() const { return items.at(std::string(kTrayId)); }

private:
    // Shared by the three setters. An unknown id gives an error and fn is not run, so a setter
    // cannot create an item by accident.
    template <class F>
    Status change(std::string_view id, F&& fn) {
        auto it = items.find(id);
        if (it == items.end()) return fail("no tray item");
        fn(it->second);
        return {};
    }
};

// A menu as shown: separators as "---", disabled entries marked.
std::vector<std::string> shown(const shell::TrayMenu& menu) {
    std::vector<std::string> out;
    // For a separator the label and the enabled flag are ignored. An entry "Open brief" with
    // enabled false reads "Open brief (off)".
    for (const auto& e : menu) out.push_back(e.is_separator ? "---" : e.label + (e.enabled ? "" : " (off)"));
    return out;
}

// The namespace is spelled out because inside the class the member name hides the free function.
std::vector<std::string> FakeShell::shown() const { return tray::shown(item().menu); }

const std::string kTitle = "Quarterly roadmap review 2025";   // 29 characters
// The first 28 characters plus three dots: the title is one character too long, so only the final
// "5" is lost.
const std::string kClipped = "Quarterly roadmap review 202...";

// The expected rows in order. The first row is disabled here and in the meeting menu too, since it
// only states the status; the brief and dismiss entries are disabled only without a meeting.
const std::vector<std::string> kNoMeetingMenu = {
    "No meetings detected (off)", "---", "Start recording now", "Open brief (off)", "Dismiss alert (off)", "---",
    "Open Qel",                   "Quit Qel"};
// The time is local to the zone fixed by the fixture, and the clipped title appears in both the
// status row and the start entry.
const std::vector<std::string> kMeetingMenu = {"Next: " + kClipped + " at 9:05 AM (off)",
                                               "---",
                                               "Start recording: " + kClipped,
                                               "Open brief",
                                               "Dismiss alert",
                                               "---",
                                               "Open Qel",
                                               "Quit Qel"};

// Members are destroyed in reverse order, so the database closes before its directory object goes.
// The zone is in force before any test formats a time.
struct TrayTest : ::testing::Test {
    test::TempDir dir{"tray"};
    test::ScopedTimeZone zone{"America/New_York"};
    test::ManualTimers timers;
    test::LogCapture log{true};
    FakeShell shell;
    // Optional because it is opened only in SetUp, after the clock has been set.
    std::optional<db::Database> database;
    // Read through lambdas each time the background start asks, so a test can change them after
    // setup() and still affect a start that is already scheduled.
    bool starting = false, current = false, recording = false;
    std::vector<std::string> started;   // "<title>|<prep>|<muted>" of each background start

    // A fatal failure here keeps the test body from running, so the tests may dereference database
    // without a check.
    void SetUp() override {
        at("2025-06-02 13:00:00");   // 9:00 AM in New York
        auto opened = db::Database::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().describe();
        database.emplace(std::move(*opened));
    }
    // Moves the clock by the difference between the wanted time and its present one. The text must
    // parse, as the result is dereferenced unchecked.
    void at(std::string_view utc) { timers.clock.advance(*parse_sqlite_utc(utc) - timers.clock.system_now()); }
    // Builds a fresh TrayApp on each call. Its callbacks capture the fixture, so they must not
    // outlive the test.
    TrayApp app() {
        // Missing values become "-", so a start without a prep reads "New Meeting|-|muted" and
        // cannot be confused with an empty string.
        auto text = [](const std::optional<std::string>& v) { return v.value_or("-"); };
        alerts::BackgroundStart start{
            .start_in_progress = [this] { return starting; },
            .has_current_session = [this] { return current; },
            .is_recording = [this] { return recording; },
            .start_session =
                [this, text](std::optional<std::string> title, std::optional<std::string> prep,
                             std::optional<bool> muted) -> Result<std::string> {
                // muted has three states: "muted", "open", and "-" when the caller gave no choice.
                started.push_back(text(title) + "|" + text(prep) + "|" +
                                  (muted ? (*muted ? "muted" : "open") : "-"));
                // This id comes back in the log line that the start test looks for.
                return std::string("s1");
            },
            .schedule = [this](std::chrono::milliseconds d, std::function<void()> fn) {
                // The grace runs on the manual timers, so it passes only when a test advances
                // them.
                return timers.schedule(d, std::move(fn));
            }};
        // Host and event sink are the same object, which is what puts window requests and events
        // into one journal.
        return {.host = &shell,
                .events = &shell,
                .app_data_dir = dir.path(),
                .background_start = std::move(start),
                .clock = &timers.clock};
    }
    void setup() { ASSERT_TRUE(setup_tray(app(), *database)); }
    // A prep at 9:05 AM New York time, marked as a meeting.
    void add_meeting(const std::string& id = "p1") {
        // The prep is created without a time and then given its start and the meeting mark. 09:05
        // at -04:00 is 13:05 UTC, 300 seconds after the time set in SetUp.
        ASSERT_TRUE(db::create_meeting_prep(*database, id, kTitle, std::nullopt, std::nullopt, std::nullopt));
        ASSERT_TRUE(db::update_meeting_prep_field(*database, id, "scheduled_start_at", "2025-06-02T09:05:00-04:00"));
        ASSERT_TRUE(db::update_meeting_prep_field(*database, id, "is_likely_meeting", "1"));
    }
    Status refresh() { return refresh_tray(&shell, *database, &timers.clock); }
    // One text per row: prep, kind, then two digits for fired and dismissed. "p1/soon/01" is an
    // alert of kind soon that never fired but was dismissed.
    std::vector<std::string> alert_rows() {
        auto rows = database->query(
            "SELECT prep_id || '/' || alert_kind || '/' || (fired_at IS NOT NULL) || (dismissed_at IS NOT NULL) "
            "FROM meeting_alert_state ORDER BY prep_id, alert_kind",
            {}, [](const db::Statement& row) { return row.text(0); });
        // A failed query is reported here, so the empty list returned below cannot pass for an
        // empty table.
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<std::string>{};
    }
};

TEST_F(TrayTest, WithoutAMeetingTheItemOffersANewRecording) {
    setup();
    EXPECT_EQ(shell.item().title, "Qel");
    EXPECT_EQ(shell.item().tooltip, "Qel meetings");
    EXPECT_EQ(shell.shown(), kNoMeetingMenu);
    // The labels alone would not catch a changed id, and the ids are what choose() sends back.
    // Separators have an empty one.
    std::vector<std::string> ids;
    for (const auto& e : shell.item().menu) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"qel_status", "", "qel_start_current", "qel_open_brief",
                                             "qel_dismiss_alert", "", "qel_open", "qel_quit"}));
    EXPECT_TRUE(alert_rows().empty()) << "the alert table exists";
}

TEST_F(TrayTest, TheNextMeetingIsClippedInTheMenuAndWholeInTheTooltip) {
    add_meeting();
    setup();
    EXPECT_EQ(shell.shown(), kMeetingMenu);
    EXPECT_EQ(shell.item().tooltip, "Qel meetings") << "a new item has the plain tooltip";
    // A wrong title is planted so that the check after the refresh proves the title is written
    // again and not just left over from creation.
    shell.items.at(std::string(kTrayId)).title = "stale";
    ASSERT_TRUE(refresh());
    EXPECT_EQ(shell.item().tooltip, kTitle + " at 9:05 AM");
    EXPECT_EQ(shell.item().title, "Qel");
}

TEST_F(TrayTest, AFailingReadOfTheCurrentMeetingCountsAsNone) {
    add_meeting();
    setup();
    // This first refresh puts the meeting into the tooltip, which gives the later check a value
    // that could be lost.
    ASSERT_TRUE(refresh());
    // An earlier prep whose id cannot be read: the current meeting is an error now.
    add_meeting("broken");
    // Starting at 9:01, this prep comes before the 9:05 one, so the search for the current meeting
    // meets the unreadable row first.
    ASSERT_TRUE(db::update_meeting_prep_field(*database, "broken", "scheduled_start_at", "2025-06-02T09:01:00-04:00"));
    ASSERT_TRUE(database->execute("UPDATE meeting_prep SET id = NULL WHERE id = 'broken'"));
    EXPECT_EQ(shown(build_tray_menu(*database, &timers.clock)), kNoMeetingMenu);
    // The refresh reports the read error yet still replaces the menu, as the next check shows.
    // Only the tooltip keeps its old text.
    EXPECT_FALSE(refresh());
    EXPECT_EQ(shell.shown(), kNoMeetingMenu);
    EXPECT_EQ(shell.item().tooltip, kTitle + " at 9:05 AM") << "the tooltip is left as it was";
}

TEST_F(TrayTest, WithoutAnItemSetUpFailsQuietlyAndRefreshesDoNothing) {
    // Having no item is not an error: the refresh succeeds and must not create one. A null tray is
    // accepted in the same way.
    EXPECT_TRUE(refresh());
    EXPECT_TRUE(shell.items.empty());
    EXPECT_TRUE(refresh_tray(nullptr, *database));

    // The shell's own tray for a run without a display: creating an item on it fails, while a
    // refresh on it still succeeds.
    auto headless = shell::make_shell_tray(false);
    struct HeadlessHost final : TrayHost {
        shell::Tray* facility;
        explicit HeadlessHost(shell::Tray* t) : facility(t) {}
        shell::Tray* tray() override { return facility; }
        void show_window(const std::string&) override {}
        void focus_window(const std::string&) override {}
        void quit() override {}
    } host(headless.get());
    // The clock, the event sink and the background start keep their defaults, as setup fails
    // before a click could need them.
    auto made = setup_tray({.host = &host, .app_data_dir = dir.path()}, *database);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "tray not available without a display");
    EXPECT_TRUE(refresh_tray(headless.get(), *database));
    EXPECT_TRUE(log.lines_starting("[tray]").empty()) << "no failure here writes a log line";
}

// The click emits the event at once and schedules the background start; the two halves differ only
// in whether a recording is running when the 750 ms are over.
TEST_F(TrayTest, StartWithoutAMeetingAsksThePageThenStartsOnlyIfItDidNot) {
    setup();
    shell.choose("qel_start_current");
    EXPECT_EQ(shell.events.payloads("recording:start-now"),
              std::vector<std::string>{R"({"mic_muted":true,"prep_id":null,"title":"New Meeting"})"});
    timers.advance(749ms);
    EXPECT_TRUE(started.empty()) << "the page has 750 ms to start it";
    timers.advance(1ms);
    EXPECT_EQ(started, std::vector<std::string>{"New Meeting|-|muted"});
    EXPECT_TRUE(log.contains("[tray] background start_session -> session_id=s1"));

    // The page starts the recording itself within the grace: the background start stands down.
    shell.choose("qel_start_current");
    // 400 ms and 350 ms make up the same 750 ms. The flag changes in between, so it must be read
    // when the timer fires and not at the click.
    timers.advance(400ms);
    recording = true;
    timers.advance(350ms);
    // Still the one start from the first half.
    EXPECT_EQ(started.size(), 1u);
    EXPECT_TRUE(log.contains("[tray] background start skipped — start already handled"));
    EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(TrayTest, StartWithAMeetingRecordsThatMeeting) {
    add_meeting();
    setup();
    shell.choose("qel_start_current");
    // The page and the background start get the full title, not the clipped one from the menu,
    // along with the prep id.
    EXPECT_EQ(shell.events.payloads("recording:start-now"),
              std::vector<std::string>{R"({"mic_muted":true,"prep_id":"p1","title":")" + kTitle + R"("})"});
    timers.advance(750ms);
    EXPECT_EQ(started, std::vector<std::string>{kTitle + "|p1|muted"});
}

TEST_F(TrayTest, DismissStoresTheKindOfTheMomentAndTheMenuKeepsTheMeeting) {
    struct Case {
        const char* name;
        const char* now_utc;
        const char* want_row;
    };
    // The second case sits exactly on the start time, so the kind changes from soon to starting at
    // 9:05:00 itself and not a second later.
    for (const auto& c : {Case{"before_the_start", "2025-06-02 13:00:00", "p1/soon/01"},
                          Case{"from_the_start_on", "2025-06-02 13:05:00", "p1/starting/01"}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(database->execute("DELETE FROM meeting_prep"));
        // In the first round setup() has not run yet, so the alert table is made here for the
        // DELETE below to have something to work on.
        ASSERT_TRUE(alerts::ensure_schema(*database));
        ASSERT_TRUE(database->execute("DELETE FROM meeting_alert_state"));
        shell.journal.clear();
        at(c.now_utc);
        add_meeting();
        setup();
        shell.choose("qel_dismiss_alert");
        EXPECT_EQ(shell.journal, (std::vector<std::string>{"show main", "focus main"}));
        EXPECT_EQ(alert_rows(), std::vector<std::string>{c.want_row});
        EXPECT_EQ(shell.shown(), kMeetingMenu);
        // Creation leaves the plain "Qel meetings" tooltip, so the meeting's text can only come
        // from a refresh after the click.
        EXPECT_EQ(shell.item().tooltip, kTitle + " at 9:05 AM") << "the dismissal rebuilt the item";
    }
}

TEST_F(TrayTest, OpenBriefShowsAndFocusesTheHiddenWindowBeforeAskingThePage) {
    add_meeting();
    setup();
    shell.main_visible = false;   // started with --background
    shell.choose("qel_open_brief");
    EXPECT_TRUE(shell.main_visible);
    // The order matters: the window is shown, then focused, and only then is the event sent to the
    // page.
    EXPECT_EQ(shell.journal, (std::vector<std::string>{"show main", "focus main", "emit meeting-alert:open-brief"}));
    // starts_in_seconds is 300 because the clock stands at 9:00 and the meeting starts at 9:05.
    // Fields the prep does not have are sent as null, not left out.
    EXPECT_EQ(shell.events.payloads("meeting-alert:open-brief"),
              std::vector<std::string>{
                  R"({"prep_id":"p1","title":")" + kTitle + R"(","alert_kind":"soon",)"
                  R"("scheduled_start_at":"2025-06-02T09:05:00-04:00","scheduled_end_at":null,"calendar_name":null,)"
                  R"("meeting_location":null,"starts_in_seconds":300})"});
}

TEST_F(TrayTest, TheOtherEntries) {
    struct Case {
        const char* entry;
        std::vector<std::string> want;   // the journal
    };
    // Without a meeting the brief and dismiss entries only bring the window forward.
    for (const auto& c : {Case{"qel_open", {"show main", "focus main"}},
                          Case{"qel_quit", {"quit"}},
                          Case{"qel_open_brief", {"show main", "focus main"}},
                          Case{"qel_dismiss_alert", {"show main", "focus main"}},
                          Case{"qel_status", {}},
                          Case{"no_such_entry", {}}}) {
        SCOPED_TRACE(c.entry);
        // Each round begins without an item, so setup() has to create it again with its own
        // callback.
        shell.items.clear();
        shell.journal.clear();
        setup();
        const auto menu = shell.item().menu;
        shell.choose(c.entry);
        EXPECT_EQ(shell.journal, c.want);
        EXPECT_EQ(shell.item().menu, menu);
    }
    // Dismissing without a meeting must not store a row, and none of these entries may schedule a
    // background start.
    EXPECT_TRUE(alert_rows().empty());
    EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(TrayTest, AClickWithoutADatabaseStartsAsWithoutAMeeting) {
    add_meeting();
    setup();
    TrayApp nowhere = app();
    // The meeting is in the database given to setup_tray, yet the click does not find it: a click
    // looks under app_data_dir. With that empty the start goes ahead with the default title and no
    // prep.
    nowhere.app_data_dir.clear();
    ASSERT_TRUE(setup_tray(std::move(nowhere), *database));
    shell.choose("qel_start_current");
    EXPECT_EQ(shell.events.payloads("recording:start-now"),
              std::vector<std::string>{R"({"mic_muted":true,"prep_id":null,"title":"New Meeting"})"});
}

TEST_F(TrayTest, AnAlertPassRebuildsTheMenu) {
    setup();
    // Added after setup(), so the item still shows the menu without a meeting until something
    // refreshes it.
    add_meeting();
    // One minute before the start, when the pass finds exactly one alert due.
    at("2025-06-02 13:04:00");
    // The pass is given the directory rather than the open database, and reaches the tray only
    // through the refresh callback. The menu checks below therefore depend on that callback being
    // called.
    auto raised = alerts::run_due_alerts_for_app({.events = &shell,
                                                  .notify = [](std::string_view, std::string_view) {},
                                                  .refresh_tray = tray_refresher(&shell, &timers.clock),
                                                  .clock = &timers.clock},
                                                 dir.path());
    ASSERT_TRUE(raised) << raised.error().describe();
    EXPECT_EQ(*raised, 1u);
    EXPECT_EQ(shell.shown(), kMeetingMenu);
    EXPECT_EQ(shell.item().tooltip, kTitle + " at 9:05 AM");
}

}  // namespace
}  // namespace qv::integrations::tray
