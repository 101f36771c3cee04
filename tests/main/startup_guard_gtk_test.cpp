// The start-up guard on a real WebKitGTK main window under a virtual X server
// (run-under-xvfb.sh starts one): three seconds after it is scheduled the window loads its page
// anew and the guard script runs in that new page. Skipped without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/runtime.h"
#include "main/startup_guard.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::main {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The shell's main window, noting when the guard's pass began.
struct TimedWindow final : GuardWindow {
    std::unique_ptr<GuardWindow> real;
    std::atomic<bool> passed{false};
    Clock::time_point pass_at;
    bool exists() override {
        pass_at = Clock::now();
        passed = true;
        return real->exists();
    }
    std::string own_address() override { return real->own_address(); }
    Status navigate(const std::string& address) override { return real->navigate(address); }
    void evaluate(const std::string& script) override { real->evaluate(script); }
};

// Runs `script` in the main window's page and waits for its result ("" on failure or time-out).
std::string gtk_guard_eval(shell::Shell& shell, const std::string& script) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto got = done->get_future();
    shell.evaluate_script("main", script, [done](Result<std::string> r) { done->set_value(r ? *r : std::string()); });
    return got.wait_for(5s) == std::future_status::ready ? got.get() : std::string();
}

TEST(StartupGuardGtk, TheMainWindowLoadsItsPageAgainAndTheGuardRunsInIt) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server here";
    test::TempDir home("guard-gtk");
    test::ScopedHome scoped_home(home.path());
    test::LogCapture log;

    auto started = shell::Shell::start({.headless = false, .print_line = [](const std::string&) {}});
    ASSERT_TRUE(started) << started.error().describe();
    auto& shell = **started;
    ASSERT_TRUE(shell.open_window(shell::app_config().main_window));
    Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 1});
    TimedWindow window;
    window.real = shell_main_window(shell);

    bool connected = false, guarded = false;
    std::string marker;
    Clock::time_point scheduled, evaluated;
    std::thread watcher([&] {
        connected = test::wait_until([&] { return shell.bridge().stream_count("main") > 0; }, test::kStartUpLimit);
        if (connected) {
            // Marks the first page: the guard's page must be a new one.
            marker = gtk_guard_eval(shell, "window.__qvFirstPage = true; 'marked'");
            scheduled = Clock::now();
            (void)schedule_main_webview_startup_guard(&window, [&](auto delay, auto fn) {
                return runtime.after(delay, [&runtime, fn = std::move(fn)] { runtime.post_blocking(fn); });
            });
            guarded = test::wait_until([&] { return window.passed.load(); }, 10s) &&
                      test::wait_until(
                          [&] {
                              return gtk_guard_eval(shell, "String(window.__QEL_STARTUP_GUARD__ === true && "
                                                           "window.__qvFirstPage === undefined)") == "true";
                          },
                          10s);
            evaluated = Clock::now();
        }
        shell.quit();
    });
    shell.run();
    watcher.join();

    ASSERT_TRUE(connected) << "the page never connected to the bridge";
    EXPECT_EQ(marker, "marked");
    ASSERT_TRUE(guarded) << "the guard did not run in a newly loaded page";
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(window.pass_at - scheduled);
    EXPECT_GE(delay, 3000ms);
    EXPECT_TRUE(log.contains("[startup-ui] navigated main webview to " + shell.bridge().origin() + "/"))
        << ::testing::PrintToString(log.lines());
    std::printf("guard pass %lld ms after scheduling; guard running in the new page %lld ms after the pass began\n",
                static_cast<long long>(delay.count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(evaluated - window.pass_at).count()));
}

}  // namespace
}  // namespace qv::main
