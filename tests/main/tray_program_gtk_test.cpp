// The program's tray as a person meets it: the real program started at sign-in (--background)
// on a virtual X server and a private session bus (the test's CTest entry starts both), with a
// meeting prep a minute ahead; a panel double reads the item and chooses "Quit Qel". Skipped
// without a display or a session bus.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/process.h"
#include "core/time.h"
#include "db/database.h"
#include "db/preps.h"
#include "integrations/meeting_alerts.h"
#include "support/status_panel.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TrayProgram, ShowsTheNextMeetingAndQuitsWithStatusZero) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server here";
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus here";
    test::ScopedTimeZone zone("UTC");
    test::TempDir dir("tray-program");
    const fs::path app = dir.path() / "data" / "com.quorvane.listener";
    fs::create_directories(app);
    integrations::alerts::MeetingAlert meeting{
        .scheduled_start_at = to_sqlite_utc(std::chrono::system_clock::now() + 60s)};
    {
        auto db = db::Database::open(app);
        ASSERT_TRUE(db) << db.error().describe();
        ASSERT_TRUE(db::create_meeting_prep(*db, "p1", "Standup", std::nullopt, std::nullopt, std::nullopt));
        ASSERT_TRUE(db::update_meeting_prep_field(*db, "p1", "scheduled_start_at", meeting.scheduled_start_at));
        ASSERT_TRUE(db::update_meeting_prep_field(*db, "p1", "is_likely_meeting", "1"));
    }
    const std::string at = integrations::alerts::time_label(meeting);

    std::string why;
    auto panel = test::StatusPanel::start(why);
    ASSERT_TRUE(panel) << why;
    SpawnOptions spawn;
    spawn.argv = {QV_PROGRAM_PATH, "--background"};
    spawn.env_set = {{"XDG_DATA_HOME", (dir.path() / "data").string()},
                     {"XDG_RUNTIME_DIR", dir.path().string()},
                     {"HOME", dir.path().string()},
                     {"TZ", "UTC"}};
    spawn.stdout_mode = Stdio::Null;
    spawn.stderr_mode = Stdio::Inherit;   // the program's lines stand in the test's output
    auto child = Process::spawn(spawn);
    ASSERT_TRUE(child) << child.error().message();

    // Start-up is slow on a loaded machine, so the wait is start-up's own limit; a program that
    // ended is reported at once.
    std::optional<test::StatusPanel::Item> item;
    test::wait_until([&] { return (item = panel->wait_for_item(1s)) || !child->running(); }, test::kStartUpLimit);
    ASSERT_TRUE(item) << (child->running() ? "the program's item never registered with the panel"
                                           : "the program ended before its item registered");
    EXPECT_EQ(panel->text_property(*item, "XAyatanaLabel"), "Qel");
    // The first alert pass raises the meeting's alert and rebuilds the item with its tooltip.
    EXPECT_TRUE(test::wait_until([&] { return panel->text_property(*item, "Title") == "Standup at " + at; }, 30s))
        << panel->text_property(*item, "Title").value_or("(no title)");
    std::vector<std::string> shown;
    for (const auto& e : panel->menu(*item))
        shown.push_back(e.separator ? "---" : e.label + (e.enabled ? "" : " (off)"));
    EXPECT_EQ(shown, (std::vector<std::string>{"Next: Standup at " + at + " (off)", "---", "Start recording: Standup",
                                               "Open brief", "Dismiss alert", "---", "Open Qel", "Quit Qel"}));

    ASSERT_TRUE(panel->click(*item, "Quit Qel"));
    auto status = child->wait_for(30s);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_TRUE(status->success()) << "exit code " << status->code << ", signal " << status->signal;
}

}  // namespace
}  // namespace qv::main
