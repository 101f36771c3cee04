// The floating pane and focused mode as real WebKitGTK windows under a virtual X server
// (tests/shell/run-under-xvfb.sh starts one, 1280 x 1024). Skipped without a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "commands/window_commands.h"
#include "core/process.h"
#include "core/runtime.h"
#include "main/command_bodies.h"
#include "main/dispatcher.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
#include "support/temp_dir.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;

std::string window_xprop(const std::string& title, const char* property) {
    SpawnOptions spawn;
    spawn.argv = {"xprop", "-name", title, property};
    auto out = run_process(spawn, {}, 20s);
    return out ? out->out : std::string();
}

TEST(WindowCommandsGtk, ThePaneFloatsUndecoratedAndTheCardsReplaceTheMainWindow) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server here";
    test::TempDir home("gtk-windows");
    test::ScopedHome scoped_home(home.path());
    Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 2});
    main::Dispatcher dispatcher(runtime);
    auto started = shell::Shell::start({.headless = false, .ipc = &dispatcher, .print_line = [](const std::string&) {}});
    ASSERT_TRUE(started) << started.error().describe();
    auto& shell = **started;
    ASSERT_FALSE(shell.headless());
    main::add_command_bodies(dispatcher, window_command_bodies(shell));
    ASSERT_TRUE(shell.open_window(shell::app_config().main_window));

    auto call = [&](const std::string& command) {
        auto main = *shell.bridge().window_address("main");
        return test::BridgeClient(shell.bridge().port()).call(command, "{}", main.substr(main.find("#token=") + 7)).body;
    };
    std::string state, hints, opened, hud_at, main_back;
    std::thread watcher([&] {
        opened = call("open_floating_pane");
        if (test::wait_until([&] { return shell.has_webview("floating-transcript"); }, 20s)) {
            test::wait_until([&] { return !window_xprop("Transcript", "_NET_WM_STATE").empty(); }, 20s);
            state = window_xprop("Transcript", "_NET_WM_STATE");
            hints = window_xprop("Transcript", "_MOTIF_WM_HINTS");
        }
        call("close_floating_pane");
        test::wait_until([&] { return call("is_floating_pane_open") == "false"; }, 20s);

        call("enter_focused_mode");
        if (test::wait_until([&] { return !shell.is_window_visible("main") && shell.has_webview("hud-cards"); }, 20s)) {
            test::wait_until([&] { return shell.window_position("hud-cards") == std::make_pair(380, 504); }, 10s);
            auto at = shell.window_position("hud-cards");
            hud_at = at ? std::to_string(at->first) + "," + std::to_string(at->second) : "none";
        }
        call("exit_focused_mode");
        if (test::wait_until([&] { return shell.is_window_visible("main") && !shell.has_webview("hud-cards"); }, 20s))
            main_back = "yes";
        shell.quit();
    });
    shell.run();
    watcher.join();

    EXPECT_EQ(opened, "null");
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    // Motif hints: the decorations flag set, no decorations.
    EXPECT_NE(hints.find("= 0x2, 0x0, 0x0"), std::string::npos) << hints;
    EXPECT_EQ(hud_at, "380,504") << "centred, 40 above the bottom of the 1280 x 1024 screen";
    EXPECT_EQ(main_back, "yes");
}

}  // namespace
}  // namespace qv::commands
