// The start-up guard's pass against a recorded window, on manual timers: what it loads, what it
// logs and that the script runs whatever the address did.
#include "main/startup_guard.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/manual_timers.h"
#include "support/temp_dir.h"

namespace qv::main {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOwn = "http://127.0.0.1:4321/#token=00ff";

// Answers the guard from its fields and keeps what it was told to load and run, in call order, so
// a test can compare whole lists once the pass is over.
struct RecordedWindow final : GuardWindow {
    bool present = true;
    // Left as constructed it stands for success: the cases that don't set it expect the
    // "navigated" line.
    Status navigate_result;
    std::vector<std::string> navigated;
    std::vector<std::string> scripts;

    bool exists() override { return present; }
    std::string own_address() override { return kOwn; }
    Status navigate(const std::string& address) override {
        // Recorded before the result is returned, so a navigation that fails still shows up as
        // attempted; navigation_fails relies on this and expects kOwn in the list.
        navigated.push_back(address);
        return navigate_result;
    }
    void evaluate(const std::string& script) override { scripts.push_back(script); }
};

// One pass of the guard: what it is given, and the exact address and log lines that must come out
// of it. Without a dev_url the guard loads the window's own address.
struct GuardCase {
    const char* name;
    std::optional<std::string> dev_url;
    bool navigate_fails;
    std::optional<std::string> loaded;   // nullopt: no navigation
    std::vector<std::string> lines;
};

class GuardPass : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardPass, LoadsLogsAndAlwaysRunsTheScript) {
    const auto& c = GetParam();
    test::LogCapture log(true);
    RecordedWindow window;
    if (c.navigate_fails) window.navigate_result = fail("window closed");
    run_startup_guard(&window, c.dev_url);
    // The whole list is compared, so an extra line, a changed order or an address logged with its
    // token fails the case.
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(window.navigated, c.loaded ? std::vector<std::string>{*c.loaded} : std::vector<std::string>{});
    // Asserted first, because reading scripts[0] from an empty list would be undefined behaviour.
    ASSERT_EQ(window.scripts.size(), 1u);
    EXPECT_EQ(window.scripts[0], startup_guard_script());
}

// A development address fails in two ways. Text that is no absolute URL, such as "/index.html",
// logs one line and loads nothing. A well-formed address on another host logs the refusal and then
// falls back to the window's own page, hence two lines and kOwn. The script is expected in both.
INSTANTIATE_TEST_SUITE_P(
    StartupGuard, GuardPass,
    ::testing::Values(
        // The token stays in the address loaded and out of the log.
        GuardCase{"own_page", std::nullopt, false, kOwn, {"[startup-ui] navigated main webview to http://127.0.0.1:4321/"}},
        GuardCase{"dev_server", "http://localhost:1420/", false, "http://localhost:1420/",
                  {"[startup-ui] navigated main webview to http://localhost:1420/"}},
        GuardCase{"unparsable_dev_url", "not a url", false, std::nullopt,
                  {"[startup-ui] failed to build app url: invalid URL character"}},
        GuardCase{"relative_dev_url", "/index.html", false, std::nullopt,
                  {"[startup-ui] failed to build app url: relative URL without a base"}},
        GuardCase{"dev_url_elsewhere", "https://example.com/", false, kOwn,
                  {"[startup-ui] failed to build app url: not a loopback address",
                   "[startup-ui] navigated main webview to http://127.0.0.1:4321/"}},
        GuardCase{"navigation_fails", std::nullopt, true, kOwn,
                  {"[startup-ui] failed to navigate main webview: window closed"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A null window and one that reports itself absent are treated alike, each giving one line. The
// first call also passes a usable development address, which must not be loaded.
TEST(StartupGuard, WithoutAMainWindowItOnlySaysSo) {
    test::LogCapture log(true);
    RecordedWindow gone;
    gone.present = false;
    run_startup_guard(&gone, "http://localhost:1420/");
    run_startup_guard(nullptr, std::nullopt);
    EXPECT_EQ(log.lines(), std::vector<std::string>(2, "[startup-ui] main webview window was not found"));
    EXPECT_TRUE(gone.navigated.empty());
    EXPECT_TRUE(gone.scripts.empty());
}

TEST(StartupGuard, RunsOnceThreeSecondsAfterStartWithTheDevUrl) {
    test::LogCapture log(true);
    test::ManualTimers timers;
    RecordedWindow window;
    schedule_main_webview_startup_guard(
        &window, [&](auto d, auto fn) { return timers.schedule(d, std::move(fn)); }, "http://127.0.0.1:5173/");
    // One millisecond short of the limit: 2999 ms runs nothing, and the next 1 ms reaches 3000 ms
    // and runs the pass.
    timers.advance(2999ms);
    EXPECT_TRUE(window.scripts.empty());
    timers.advance(1ms);
    EXPECT_EQ(window.navigated, std::vector<std::string>{"http://127.0.0.1:5173/"});
    EXPECT_EQ(window.scripts.size(), 1u);
    // A repeating timer would have run many more passes within this hour; the count stays at one
    // and no timer is left pending.
    timers.advance(1h);
    EXPECT_EQ(window.scripts.size(), 1u);
    EXPECT_EQ(timers.pending(), 0u);
}

TEST(StartupGuard, CancelledBeforeItsTimeItDoesNothing) {
    test::LogCapture log(true);
    test::ManualTimers timers;
    RecordedWindow window;
    auto handle = schedule_main_webview_startup_guard(&window, [&](auto d, auto fn) { return timers.schedule(d, std::move(fn)); });
    // The returned handle is what withdraws the pass. Advancing by 10 s goes well beyond the
    // three-second delay, and an empty log shows that the pass did not even begin.
    handle.cancel();
    timers.advance(10s);
    EXPECT_TRUE(log.lines().empty());
}

struct AddressCase {
    const char* text;
    const char* error;   // nullptr: taken
};

// Only http(s) on this machine: the main window holds the account commands.
TEST(StartupGuard, DevAddressIsTakenOnlyForHttpOnLoopback) {
    const AddressCase cases[] = {
        {"http://127.0.0.1:5173/", nullptr},
        {"HTTP://LocalHost:1420", nullptr},
        {"https://[::1]:8443/app", nullptr},
        {"http://127.1.2.3/", nullptr},
        {"http://127.0.0.1.example.com/", "not a loopback address"},
        {"http://localhost@example.com/", "not a loopback address"},
        {"http://127.0.0.1:80@example.com/", "not a loopback address"},
        {"http://example.com\\@localhost/", "not a loopback address"},
        {"http://localhost.:1420/", "not a loopback address"},
        {"file:///etc/passwd", "not a loopback address"},
        {"javascript:alert(1)", "not a loopback address"},
        {"localhost:1420", "not a loopback address"},
        {"http://:1420/", "empty host"},
        {"http://localhost:65536/", "invalid port number"},
        {"http://localhost:+80/", "invalid port number"},
        {"http://[::1/", "invalid IPv6 address"},
        {"", "relative URL without a base"},
        {"1http://localhost/", "relative URL without a base"},
        {" http://localhost/", "invalid URL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = startup_guard_dev_address(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.text);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

}  // namespace
}  // namespace qv::main
