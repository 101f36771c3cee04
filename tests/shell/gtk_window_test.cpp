// The main window as a person sees it: a real WebKitGTK window under a virtual X server
// (run-under-xvfb.sh starts one), loading the page from the bridge. Skipped without a display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/process.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

std::string gtk_test_run(std::vector<std::string> argv) {
    SpawnOptions spawn;
    spawn.argv = std::move(argv);
    auto out = run_process(spawn, {}, 20s);
    return out ? out->out : std::string();
}

TEST(GtkWindow, MainWindowOpensAtItsSizeAndLoadsThePage) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server here";
    test::TempDir home("gtk");
    test::ScopedHome scoped_home(home.path());   // WebKit keeps its page storage under XDG_DATA_HOME

    auto started = Shell::start({.headless = false, .print_line = [](const std::string&) {}});
    ASSERT_TRUE(started) << started.error().describe();
    auto& shell = **started;
    ASSERT_FALSE(shell.headless());
    ASSERT_TRUE(shell.open_window(app_config().main_window));

    bool connected = false;
    std::optional<std::pair<int, int>> size;
    std::string hints;
    const auto shot = test::binary_dir() / "test-artifacts" / "gtk-main-window.png";
    std::thread watcher([&] {
        // The page opens its event stream once its script ran: the page loaded through the bridge.
        connected = test::wait_until([&] { return shell.bridge().stream_count("main") > 0; }, test::kStartUpLimit);
        if (connected) {
            std::this_thread::sleep_for(1s);   // let it paint before the screenshot
            size = shell.window_size("main");
            hints = gtk_test_run({"xprop", "-name", "Qel", "WM_NORMAL_HINTS"});
            std::filesystem::create_directories(shot.parent_path());
            gtk_test_run({"import", "-window", "root", shot.string()});
        }
        shell.quit();
    });
    shell.run();
    watcher.join();

    ASSERT_TRUE(connected) << "the page never connected to the bridge";
    EXPECT_EQ(size, std::make_pair(900, 700));
    EXPECT_THAT(hints, ::testing::HasSubstr("minimum size: 600 by 500"));
    EXPECT_TRUE(std::filesystem::exists(shot));
    std::printf("screenshot of the main window: %s\n", shot.c_str());
}

// Answers only what the page's close rule asks: background sync is on, so it hides the window.
class SyncOnCore final : public IpcHandler {
public:
    // The main window's root asks for the sign-in token once it is mounted, its close hook with it.
    std::atomic<bool> page_ready = false;

    bool dispatch(IpcCall call, IpcReply reply) override {
        if (call.command == "get_auth_token") page_ready = true;
        if (call.command == "get_background_sync_status")
            reply(std::string(R"({"enabled":true,"autostart_registered":true,"launch_mode":"background"})"));
        else reply(Result<std::string>(fail("not in this test")));
        return true;
    }
};

// The window manager's close button on the main window reaches its page, which keeps the window
// and hides it: the page's answer, not the default close, decides. A window whose page is not
// listening closes at once.
TEST(GtkWindow, CloseButtonAsksTheMainWindowsPage) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server here";
    test::TempDir home("gtk-close");
    test::ScopedHome scoped_home(home.path());

    SyncOnCore core;
    auto started = Shell::start({.headless = false, .ipc = &core, .print_line = [](const std::string&) {}});
    ASSERT_TRUE(started) << started.error().describe();
    auto& shell = **started;
    ASSERT_TRUE(shell.open_window(app_config().main_window));
    WindowSpec other = app_config().main_window;
    other.label = "other";
    other.title = "Qel other";

    bool connected = false;
    bool hidden = false;
    bool kept = false;
    bool other_closed = false;
    std::thread watcher([&] {
        connected = test::wait_until([&] { return core.page_ready && shell.bridge().stream_count("main") > 0; },
                                    test::kStartUpLimit);
        if (connected) {
            gtk_test_run({QV_X_CLOSE_WINDOW, "Qel"});
            hidden = test::wait_until([&] { return !shell.is_window_visible("main"); }, 20s);
            kept = shell.has_webview("main");
            // No stream of its own yet: the close goes ahead.
            if (shell.open_window(other)) {
                test::wait_until([&] { return shell.is_window_visible("other"); }, 20s);
                gtk_test_run({QV_X_CLOSE_WINDOW, "Qel other"});
                other_closed = test::wait_until([&] { return !shell.has_webview("other"); }, 20s);
            }
        }
        shell.quit();
    });
    shell.run();
    watcher.join();

    ASSERT_TRUE(connected) << "the page never connected to the bridge";
    EXPECT_TRUE(hidden) << "the page did not hide the window";
    EXPECT_TRUE(kept) << "the window was destroyed instead of handed to its page";
    EXPECT_TRUE(other_closed);
}

// A shell can end with its windows up; their destroy comes later, here when the next shell's
// windows take their labels, and must reach nothing of the shell that is gone (the address
// sanitizer reports a callback that does). The next shell's own windows work as usual.
TEST(GtkWindow, WindowsDestroyedAfterTheirShellIsGoneTouchNothingOfIt) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server here";
    test::TempDir home("gtk-gone");
    test::ScopedHome scoped_home(home.path());
    WindowSpec other = app_config().main_window;
    other.label = "other";
    other.title = "Qel other";

    {
        auto first = Shell::start({.headless = false, .print_line = [](const std::string&) {}});
        ASSERT_TRUE(first) << first.error().describe();
        ASSERT_TRUE((*first)->open_window(app_config().main_window));
        ASSERT_TRUE((*first)->open_window(other));
        ASSERT_TRUE((*first)->has_webview("main") && (*first)->has_webview("other"));
    }

    auto started = Shell::start({.headless = false, .print_line = [](const std::string&) {}});
    ASSERT_TRUE(started) << started.error().describe();
    auto& shell = **started;
    ASSERT_TRUE(shell.open_window(app_config().main_window));   // destroys the first shell's main window
    ASSERT_TRUE(shell.open_window(other));
    shell.close_window("other");
    EXPECT_FALSE(shell.has_webview("other"));
    EXPECT_FALSE(shell.has_window("other"));

    bool connected = false;
    std::thread watcher([&] {
        connected = test::wait_until([&] { return shell.bridge().stream_count("main") > 0; }, test::kStartUpLimit);
        shell.quit();
    });
    shell.run();
    watcher.join();
    EXPECT_TRUE(connected) << "the page never connected to the bridge";
}

}  // namespace
}  // namespace qv::shell
