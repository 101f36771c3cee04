// The floating pane and focused-mode commands through the real bridge on a headless shell,
// where windows are addresses printed for a browser and the screen is a virtual 1920 x 1080
// monitor.
#include <gtest/gtest.h>

#include <mutex>

#include "commands/window_commands.h"
#include "core/runtime.h"
#include "main/command_bodies.h"
#include "main/dispatcher.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
#include "support/temp_dir.h"

namespace qv::commands {
namespace {

// The geometry is in logical pixels: the monitor's size is divided by its scale, then cards of 520
// x 480 are centred and kept 40 above the bottom edge. For 1440 x 900 that gives x = (1440 - 520)
// / 2 = 460 and y = 900 - 480 - 40 = 380.
TEST(HudGeometry, CentresTheCardsNearTheBottomOfTheLogicalScreen) {
    struct Case {
        shell::Monitor monitor;
        HudGeometry want;
    };
    // A 560 x 500 screen has no room for the full size with 40 left on each side, so the cards
    // shrink to 480 x 420 at 40,40. The 2880 x 1800 monitor at scale 2 comes to 1440 x 900 and
    // must match the first case.
    for (const auto& c : {Case{{0, 0, 1440, 900, 1.0}, {460, 380, 520, 480}},
                          Case{{0, 0, 560, 500, 1.0}, {40, 40, 480, 420}},
                          Case{{0, 0, 2880, 1800, 2.0}, {460, 380, 520, 480}},
                          Case{{0, 0, 1920, 1080, 1.0}, {700, 560, 520, 480}}}) {
        SCOPED_TRACE(c.monitor.width);
        EXPECT_EQ(hud_cards_geometry(c.monitor), c.want);
    }
}

// The shell is declared last, so it is destroyed before the list and mutex its print callback uses
// and before the dispatcher it points to.
struct WindowCommandTest : ::testing::Test {
    test::TempDir dir{"windows"};
    test::ScopedHome home{dir.path()};
    std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(Runtime::Options{.task_threads = 1, .blocking_threads = 2});
    main::Dispatcher dispatcher{*runtime};
    std::mutex printed_m;
    std::vector<std::string> printed;
    std::unique_ptr<shell::Shell> shell;

    // The shell needs the dispatcher's address to start, and the window commands need a running
    // shell, so they are installed last. The main window must be open because call() takes its
    // token from there.
    void SetUp() override {
        auto started = shell::Shell::start({.headless = true, .ipc = &dispatcher, .print_line = [this](const std::string& l) {
                                                std::lock_guard lock(printed_m);
                                                printed.push_back(l);
                                            }});
        ASSERT_TRUE(started) << started.error().describe();
        shell = std::move(*started);
        ASSERT_TRUE(shell->open_window({.label = "main", .title = "Qel"}));
        dispatcher.install(commands::CommandServices().add(*shell));
    }
    // Ends the runtime first; plain member destruction would take down the shell and dispatcher
    // before it.
    void TearDown() override { runtime.reset(); }

    // Sends the command as the main window's page would: the token is whatever follows "#token=",
    // 7 characters, in its address.
    std::string call(const std::string& command) {
        auto main = shell->bridge().window_address("main");
        auto r = test::BridgeClient(shell->bridge().port()).call(command, "{}", main->substr(main->find("#token=") + 7));
        EXPECT_EQ(r.status, 200) << command << ": " << r.body;
        return r.body;
    }
    std::string last_printed() {
        std::lock_guard lock(printed_m);
        return printed.empty() ? "" : printed.back();
    }
};

// Closing with no pane open answers "null", the same as a real close.
TEST_F(WindowCommandTest, TheFloatingPaneOpensAsItsOwnPageAndCloses) {
    EXPECT_EQ(call("is_floating_pane_open"), "false");
    EXPECT_EQ(call("close_floating_pane"), "null");
    EXPECT_EQ(call("open_floating_pane"), "null");
    EXPECT_EQ(call("is_floating_pane_open"), "true");
    const auto address = *shell->bridge().window_address("floating-transcript", "/?view=floating");
    EXPECT_EQ(last_printed(), "Window floating-transcript: " + address);
    EXPECT_TRUE(address.starts_with(shell->bridge().origin() + "/?view=floating#token=")) << address;
    EXPECT_EQ(shell->window_size("floating-transcript"), std::make_pair(480, 600));

    // Opened again, the pane has a new page token and the old one stops working.
    EXPECT_EQ(call("open_floating_pane"), "null");
    EXPECT_NE(*shell->bridge().window_address("floating-transcript", "/?view=floating"), address);

    EXPECT_EQ(call("close_floating_pane"), "null");
    EXPECT_EQ(call("is_floating_pane_open"), "false");
}

TEST_F(WindowCommandTest, FocusedModeHidesTheMainWindowBehindTheCardsUntilItEnds) {
    EXPECT_EQ(call("enter_focused_mode"), "null");
    EXPECT_FALSE(shell->is_window_visible("main"));
    ASSERT_TRUE(shell->has_window("hud-cards"));
    EXPECT_EQ(last_printed(), "Window hud-cards: " + *shell->bridge().window_address("hud-cards", "/?view=hud-cards"));
    // The virtual 1920 x 1080 monitor gives the last HudGeometry case: (1920 - 520) / 2 = 700 and
    // 1080 - 480 - 40 = 560.
    EXPECT_EQ(shell->window_position("hud-cards"), std::make_pair(700, 560));
    EXPECT_EQ(shell->window_size("hud-cards"), std::make_pair(520, 480));

    // Again while the cards are up: the main window is hidden again and the cards stay.
    shell->show_window("main");
    // The address carries the page token, so finding it unchanged after the second call shows that
    // the cards were not opened afresh.
    const auto cards = shell->bridge().window_address("hud-cards");
    EXPECT_EQ(call("enter_focused_mode"), "null");
    EXPECT_FALSE(shell->is_window_visible("main"));
    EXPECT_EQ(shell->bridge().window_address("hud-cards"), cards);

    // Opened by hand so that leaving focused mode has a second window to close besides the cards.
    ASSERT_TRUE(shell->open_window({.label = "hud-bar"}));
    EXPECT_EQ(call("exit_focused_mode"), "null");
    EXPECT_FALSE(shell->has_window("hud-cards"));
    EXPECT_FALSE(shell->has_window("hud-bar"));
    EXPECT_TRUE(shell->is_window_visible("main"));
    // With nothing to close it still brings the main window back.
    shell->hide_window("main");
    EXPECT_EQ(call("exit_focused_mode"), "null");
    EXPECT_TRUE(shell->is_window_visible("main"));
}

}  // namespace
}  // namespace qv::commands
