// The main window as a person sees it: a real WebKitGTK window under a virtual X server
// (run-under-xvfb.sh starts one), loading the page from the bridge. Skipped without a display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "core/process.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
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

// Files a file manager drags onto the main window reach its page as absolute paths: the page hears
// the files hover, leave (right before the drop) and the drop; WebKit never opens the file, so
// the page stays loaded, and a URI that names no local file is left out.
TEST(GtkWindow, FilesDroppedOnTheWindowReachItsPageAsPaths) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server here";
    test::TempDir home("gtk-drop");
    test::ScopedHome scoped_home(home.path());

    auto started = Shell::start({.headless = false, .print_line = [](const std::string&) {}});
    ASSERT_TRUE(started) << started.error().describe();
    auto& shell = **started;
    ASSERT_TRUE(shell.open_window(app_config().main_window));

    bool connected = false;
    bool source_ready = false;
    bool dropped = false;
    std::string events;
    std::size_t streams_after = 0;
    std::thread watcher([&] {
        connected = test::wait_until([&] { return shell.bridge().stream_count("main") > 0; }, test::kStartUpLimit);
        const auto address = shell.bridge().window_address("main");
        const auto at = address ? address->find("#token=") : std::string::npos;
        const auto position = shell.window_position("main");
        if (connected && at != std::string::npos && position) {
            test::EventReader reader(shell.bridge().port(), address->substr(at + 7));
            SpawnOptions spawn;
            spawn.argv = {QV_X_FILE_DRAG_SOURCE, "1100", "80", "file:///home/a/x%20y.pdf",
                          "http://example.invalid/z.pdf", "file:///tmp/b.txt"};
            auto source = Process::spawn(spawn);
            if (source) {
                std::string line;
                char c;
                while (::read(source->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
                source_ready = line == "ready";
                if (source_ready && test::wait_until([&] { return reader.status() == 200; }, 20s)) {
                    const int to_x = position->first + 450;
                    const int to_y = position->second + 350;
                    gtk_test_run({QV_X_DRAG_POINTER, "1160", "140", std::to_string(to_x - 1160),
                                  std::to_string(to_y - 140), "300"});
                    dropped = test::wait_until([&] { return reader.text().find("window://drop") != std::string::npos; },
                                               20s);
                    std::this_thread::sleep_for(500ms);   // a navigation to the file would drop the stream
                    streams_after = shell.bridge().stream_count("main");
                }
                source->kill_and_wait(5s);
            }
            events = reader.text();
        }
        shell.quit();
    });
    shell.run();
    watcher.join();

    ASSERT_TRUE(connected) << "the page never connected to the bridge";
    ASSERT_TRUE(source_ready) << "the drag source did not start";
    ASSERT_TRUE(dropped) << "no drop reached the page; events: " << events;
    const auto over = events.find("window://drag-over");
    const auto leave = events.find("window://drag-leave");
    const auto drop = events.find("window://drop");
    EXPECT_NE(over, std::string::npos);
    EXPECT_LT(over, leave);
    EXPECT_LT(leave, drop);
    EXPECT_THAT(events, ::testing::HasSubstr(R"({"paths":["/home/a/x y.pdf","/tmp/b.txt"]})"));
    EXPECT_GT(streams_after, 0U) << "the page went away: WebKit opened the dropped file";
}

}  // namespace
}  // namespace qv::shell
