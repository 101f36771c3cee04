// The start-up sequence: everything long-lived is created here once, in a fixed order, before
// the shell serves the page: the data folder, the keyring behind the account secrets, the
// database, fact decay, clean-up after a crashed run, the model objects, the feature switches,
// the application state, the integrations sync loop and the meeting-alert worker, the start-up
// guard of the main window, the control-folder watcher with
// the memory watch, the meeting-active flag and the updater driver. The returned App owns them
// all; the process keeps it until it ends.
//
// Thread rule: call once, from the main thread, before the page can call commands.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "main/control_watcher.h"
#include "main/startup_switches.h"

namespace qv {
class EventSink;
}
namespace qv::shell {
class Autostart;
class Updater;
}

namespace qv::session {
struct AppState;
class MeetingActiveFlag;
}  // namespace qv::session
namespace qv::integrations::tray {
class TrayHost;
}

namespace qv::main {

using session::AppState;
using session::MeetingActiveFlag;
class GuardWindow;
class MemoryWatch;
class UpdaterDriver;

struct SetupOptions {
    std::vector<std::string> args;               // the process arguments, program name first
    EventSink* events = nullptr;                  // where "control:*" events go; not owned
    Runtime* runtime = nullptr;                   // Runtime::global() when null
    std::optional<std::filesystem::path> app_data_dir;   // app_data_dir() when unset
    SessionControl sessions;                      // empty: the session library's start
    GuardWindow* main_window = nullptr;           // for the start-up guard; null: no window system
    // The shell's tray facility with its windows; null: no tray. Must outlive the App.
    integrations::tray::TrayHost* tray = nullptr;
    // The self-updater of the background check; the app configuration's when empty.
    std::function<Result<std::unique_ptr<shell::Updater>>()> build_updater;
    // The switches the program read at its start (and installed); read here when unset.
    std::optional<StartupSwitches> switches;
};

struct App {
    App();
    ~App();
    std::filesystem::path app_data_dir;
    bool background = false;   // started with --background: the main window stays hidden
    std::unique_ptr<shell::Autostart> autostart;
    std::unique_ptr<AppState> state;
    std::unique_ptr<MemoryWatch> memory;
    std::unique_ptr<ControlWatcher> control;
    TaskHandle control_task;
    TaskHandle sync_worker;    // the integrations sync loop
    TaskHandle alert_worker;   // empty when an earlier App of this process runs it
    std::unique_ptr<MeetingActiveFlag> meeting_active;
    TaskHandle startup_guard;
    std::unique_ptr<UpdaterDriver> updater;
};

// Fails only on the two fatal conditions, with "failed to get app data dir" or "Failed to
// initialize database"; everything else is logged and survived.
Result<std::unique_ptr<App>> setup_app(SetupOptions options);

inline constexpr std::string_view kReconciledAtStartup = "reconciled_at_startup";

// Puts the topics of sessions a crash left with open topics into their final state, once per
// session (the live cursor "reconciled_at_startup" remembers it), skipping the current session.
void reconcile_crashed_sessions(AppState& state);

// True when an argument (the program name included) is exactly "--background".
bool started_in_background(const std::vector<std::string>& args);

}  // namespace qv::main
