// The floating pane and focused mode as real WebKitGTK windows under a virtual X server
// (tests/shell/run-under-xvfb.sh starts one, 1280 x 1024). Skipped without a display.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/window_commands.h"
#include "core/process.h"
#include "core/runtime.h"
#include "main/dispatcher.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;

// The output of a desktop tool run on the X server; empty when it fails or hangs.
std::string window_run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 30s) {
    SpawnOptions spawn;
    spawn.argv = std::move(argv);
    auto out = run_process(spawn, {}, timeout);
    return out ? out->out : std::string();
}

std::string window_xprop(const std::string& title, const char* property) {
    return window_run({"xprop", "-name", title, property}, 20s);
}

// A shell drawing real windows, its dispatcher answering the window commands; skipped without
// an X server.
struct WindowCommandsGtk : ::testing::Test {
    test::TempDir home{"gtk-windows"};
    test::ScopedHome scoped_home{home.path()};
    Runtime runtime{Runtime::Options{.task_threads = 1, .blocking_threads = 2}};
    main::Dispatcher dispatcher{runtime};
    std::unique_ptr<shell::Shell> started;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server here";
        auto made = shell::Shell::start({.headless = false, .ipc = &dispatcher, .print_line = [](const std::string&) {}});
        ASSERT_TRUE(made) << made.error().describe();
        started = std::move(*made);
        ASSERT_FALSE(started->headless());
        dispatcher.install(commands::CommandServices().add(*started));
    }
};

TEST_F(WindowCommandsGtk, ThePaneFloatsUndecoratedAndTheCardsReplaceTheMainWindow) {
    auto& shell = *started;
    ASSERT_TRUE(shell.open_window(shell::app_config().main_window));

    auto call = [&](const std::string& command) {
        auto main = *shell.bridge().window_address("main");
        return test::BridgeClient(shell.bridge().port()).call(command, "{}", main.substr(main.find("#token=") + 7)).body;
    };
    std::string state, hints, opened, hud_at, main_back;
    std::thread watcher([&] {
        opened = call("open_floating_pane");
        if (test::wait_until([&] { return shell.has_webview("floating-transcript"); }, test::kStartUpLimit)) {
            test::wait_until([&] { return !window_xprop("Transcript", "_NET_WM_STATE").empty(); }, 20s);
            state = window_xprop("Transcript", "_NET_WM_STATE");
            hints = window_xprop("Transcript", "_MOTIF_WM_HINTS");
        }
        call("close_floating_pane");
        test::wait_until([&] { return call("is_floating_pane_open") == "false"; }, 20s);

        call("enter_focused_mode");
        if (test::wait_until([&] { return !shell.is_window_visible("main") && shell.has_webview("hud-cards"); },
                                 test::kStartUpLimit)) {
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

// The pane has no title bar: a press on its page's header and a move with the button held carry
// the window along, through the page's drag region and plugin:window|start_dragging.
TEST_F(WindowCommandsGtk, ThePaneMovesByItsHeader) {
    auto& shell = *started;
    // The pane's page asks for the sessions once it runs: then its header is on screen.
    std::atomic<bool> page_up = false;
    dispatcher.set_body("get_sessions", [&](const Args&) -> Result<Json> {
        page_up = true;
        return Json::array();
    });
    // The caller needs only its token: no main window is drawn (the test before left one behind).
    const std::string main_token = shell.bridge().add_window("main");

    std::optional<std::pair<int, int>> size, before, after;
    const auto shot = test::binary_dir() / "test-artifacts" / "floating-pane.png";
    std::thread watcher([&] {
        test::BridgeClient(shell.bridge().port()).call("open_floating_pane", "{}", main_token);
        if (test::wait_until([&] { return page_up.load(); }, test::kStartUpLimit)) {
            std::this_thread::sleep_for(1s);   // let it paint
            size = shell.window_size("floating-transcript");
            before = shell.window_position("floating-transcript");
            std::filesystem::create_directories(shot.parent_path());
            window_run({"import", "-window", "root", shot.string()});
            if (before) {
                // The header runs along the panel's top edge, 8 px inside the window.
                window_run({QV_X_DRAG_POINTER, std::to_string(before->first + 150), std::to_string(before->second + 22),
                            "120", "90"});
                test::wait_until([&] { return shell.window_position("floating-transcript") != before; }, 10s);
                after = shell.window_position("floating-transcript");
            }
        }
        shell.quit();
    });
    shell.run();
    watcher.join();

    ASSERT_TRUE(page_up) << "the pane's page never asked for the sessions";
    EXPECT_EQ(size, std::make_pair(480, 600));
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->first - before->first, 120) << "moved from " << before->first << "," << before->second;
    EXPECT_EQ(after->second - before->second, 90);
    std::printf("screenshot of the floating pane: %s\n", shot.c_str());
}

}  // namespace
}  // namespace qv::commands
