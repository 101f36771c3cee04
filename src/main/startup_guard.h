// The start-up guard of the main window: a few seconds after start-up it loads the app's page
// into the main window once more and runs startup_guard.js there, which covers a page that stays
// blank with an "opening" placeholder and, when the page has not booted 8 s later, replaces a
// stuck start-up screen with a notice, so nobody looks at an empty window. One pass, then done.
//
// QUORVANE_DEV_URL names another page to load (a development server of the page). The main
// window holds the account commands, so only an http(s) address on this machine is taken;
// anything else loads the app's own page.
// Thread rule: the pass runs once, on the blocking pool; it touches nothing but the window.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/runtime.h"

namespace qv::shell {
class Shell;
}

namespace qv::main {

inline constexpr std::chrono::seconds kStartupGuardDelay{3};

// The main window as the guard sees it; shell_main_window() is the real one.
class GuardWindow {
public:
    virtual ~GuardWindow() = default;
    virtual bool exists() = 0;
    // The app's own page, with the window's token.
    virtual std::string own_address() = 0;
    virtual Status navigate(const std::string& address) = 0;
    // Runs in the page the navigation brings; the outcome is not reported.
    virtual void evaluate(const std::string& script) = 0;
};

// The web view window "main" of `shell` (none when headless); the shell must outlive it.
std::unique_ptr<GuardWindow> shell_main_window(shell::Shell& shell);

// The text of startup_guard.js.
std::string_view startup_guard_script();

// The address QUORVANE_DEV_URL names, when it is an http(s) address on a loopback host. Errors:
// the parse error ("relative URL without a base", "empty host", "invalid port number", ...), or
// "not a loopback address" (kind Forbidden) for a good address elsewhere.
Result<std::string> startup_guard_dev_address(std::string_view text);

// One pass: looks for the window, loads the page, runs the script, logging each step with
// "[startup-ui]". `dev_url` is QUORVANE_DEV_URL (nullopt when unset or not text).
void run_startup_guard(GuardWindow* window, const std::optional<std::string>& dev_url);

// Runs `fn` once after `delay`.
using GuardSchedule = std::function<TaskHandle(std::chrono::milliseconds delay, std::function<void()> fn)>;

// Schedules the pass kStartupGuardDelay from now, with the development server's address the
// start-up read (QUORVANE_DEV_URL). `window` may be null (no window system): the pass then
// reports the window missing. It must outlive the pass.
TaskHandle schedule_main_webview_startup_guard(GuardWindow* window, const GuardSchedule& schedule,
                                              std::optional<std::string> dev_url = std::nullopt);

}  // namespace qv::main
