// The tray as a desktop panel sees it: the shell's indicator on a virtual X server and a private
// session bus (the test's CTest entry starts both), read and clicked through a panel double that
// speaks StatusNotifierWatcher and dbusmenu. Skipped without a display or a session bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "shell/shell.h"
#include "support/status_panel.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;
using Entry = test::StatusPanel::Entry;

// Flattens a menu into strings, so one comparison covers order, separators and the enabled state:
// a disabled "Quit" becomes "Quit (off)".
std::vector<std::string> tray_test_labels(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.separator ? "---" : e.label + (e.enabled ? "" : " (off)"));
    return out;
}

TEST(GtkTray, APanelReadsTheItemFollowsItsChangesAndReportsTheChosenEntry) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server here";
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus here";
    test::TempDir home("gtk-tray");
    // The home and runtime folders move into the temporary one before the shell starts, so the
    // icon file it writes lands where the test can look for it.
    test::ScopedHome scoped_home(home.path());
    test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", home.path().c_str());
    std::string why;
    // The panel double runs before the shell, so a watcher is already on the bus when the
    // indicator registers.
    auto panel = test::StatusPanel::start(why);
    ASSERT_TRUE(panel) << why;

    auto started = Shell::start({.headless = false, .print_line = [](const std::string&) {}});
    ASSERT_TRUE(started) << started.error().describe();
    auto& shell = **started;
    // Guards the list of chosen ids, which the menu handler fills while the other thread polls it.
    std::mutex chosen_mutex;
    std::vector<std::string> chosen;
    ASSERT_TRUE(shell.tray().create({.id = "qel-meetings",
                                     .title = "Qel",
                                     .tooltip = "Qel meetings",
                                     .menu = {{.id = "status", .label = "Nothing yet", .enabled = false},
                                              TrayMenuEntry::separator(),
                                              {.id = "open", .label = "Open Qel"},
                                              {.id = "quit", .label = "Quit Qel"}},
                                     .on_menu =
                                         [&](const std::string& id) {
                                             std::lock_guard lock(chosen_mutex);
                                             chosen.push_back(id);
                                         }}));
    EXPECT_TRUE(shell.tray().has("qel-meetings"));
    // An id that was not created is unknown to has(), and changing it reports failure.
    EXPECT_FALSE(shell.tray().has("other"));
    EXPECT_FALSE(shell.tray().set_title("other", "x"));

    // Written by the thread below and read after join(), which orders the two, so these need no
    // lock.
    std::optional<test::StatusPanel::Item> item;
    std::vector<std::string> first, replaced;
    std::optional<std::string> title, label, icon, new_title, new_label;
    bool clicked = false;
    // run() keeps the main thread busy until quit(), so the panel's side needs a thread of its
    // own. It only collects values; the checks wait until after join(), since an assertion that
    // returned early would destroy a running thread and end the process.
    std::thread person([&] {
        item = panel->wait_for_item(30s);
        if (item) {
            // The item can reach the panel before its menu does; a panel reads it again on the
            // menu's LayoutUpdated, so the test waits for it as one would.
            test::wait_until([&] {
                first = tray_test_labels(panel->menu(*item));
                return !first.empty();
            }, 20s);
            title = panel->text_property(*item, "Title");
            label = panel->text_property(*item, "XAyatanaLabel");
            icon = panel->text_property(*item, "IconName");
            // The click is just a request over the bus. The wait afterwards shows that it reached
            // the handler; if the click itself fails, the wait is skipped.
            clicked = panel->click(*item, "Open Qel") && test::wait_until([&] {
                std::lock_guard lock(chosen_mutex);
                return !chosen.empty();
            }, 20s);
            (void)shell.tray().set_menu("qel-meetings", {{.id = "a", .label = "Next: Standup at 9:05 AM"},
                                                          TrayMenuEntry::separator(),
                                                          {.id = "b", .label = "Dismiss alert", .enabled = false}});
            (void)shell.tray().set_tooltip("qel-meetings", "Standup at 9:05 AM");
            (void)shell.tray().set_title("qel-meetings", "Qel!");
            // The title is the last of the three changes, so the test waits for its label before
            // it reads the new menu and title.
            test::wait_until([&] { return panel->text_property(*item, "XAyatanaLabel") == "Qel!"; }, 20s);
            replaced = tray_test_labels(panel->menu(*item));
            new_title = panel->text_property(*item, "Title");
            new_label = panel->text_property(*item, "XAyatanaLabel");
        }
        // Stands outside the if, so the shell also stops when no item appeared; otherwise run()
        // would not return.
        shell.quit();
    });
    shell.run();
    person.join();

    ASSERT_TRUE(item) << "the indicator never registered with the panel";
    EXPECT_EQ(first, (std::vector<std::string>{"Nothing yet (off)", "---", "Open Qel", "Quit Qel"}));
    // The names cross over: the tray's tooltip is the item's "Title", and the tray's title is its
    // "XAyatanaLabel".
    EXPECT_EQ(title, "Qel meetings");
    EXPECT_EQ(label, "Qel");
    EXPECT_EQ(icon, "quorvane-listener-tray");
    // XDG_RUNTIME_DIR is the temporary folder here, so the icon lies in the program's own
    // subfolder of it.
    EXPECT_TRUE(std::filesystem::exists(home.path() / "quorvane-listener" / "quorvane-listener-tray.svg"));
    ASSERT_TRUE(clicked) << "the chosen entry never reached the handler";
    // The handler gets the entry's id, not its label, and exactly once for one click.
    EXPECT_EQ(chosen, std::vector<std::string>{"open"});
    // The old entries are gone: a new menu replaces the previous one and is not added to it.
    EXPECT_EQ(replaced, (std::vector<std::string>{"Next: Standup at 9:05 AM", "---", "Dismiss alert (off)"}));
    EXPECT_EQ(new_title, "Standup at 9:05 AM");
    EXPECT_EQ(new_label, "Qel!");
}

}  // namespace
}  // namespace qv::shell
