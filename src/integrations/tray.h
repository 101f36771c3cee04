// The menu-bar tray: one item, "qel-meetings", titled "Qel", whose menu is built around the
// current meeting (meeting_alerts.h) and whose tooltip names it:
//
//   Next: <clipped title> at <clock>   (or "No meetings detected"; never enabled)
//   ---
//   Start recording: <clipped title>   (or "Start recording now")
//   Open brief                         (only with a meeting)
//   Dismiss alert                      (only with a meeting)
//   ---
//   Open Qel
//   Quit Qel
//
// The start-up creates it right after the application state (setup_tray); every alert pass and
// every dismissal chosen in the menu rebuilds it (refresh_tray). Without a display there is no
// item, and rebuilds do nothing. No failure here reaches the user or the log: a failed creation
// leaves the program without the item, a failed rebuild leaves the previous menu, a failed
// click does nothing.
//
// Thread rule: clicks arrive on the window system's main thread, and the start, brief and
// dismiss items open their own Database there; refresh_tray may run from any thread at the same
// time (the last rebuild wins).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "integrations/meeting_alerts.h"
#include "shell/tray_menu.h"

namespace qv {
class Clock;
class EventSink;
class Runtime;
}  // namespace qv
namespace qv::db {
class Database;
}
namespace qv::shell {
class Shell;
class Tray;
}  // namespace qv::shell

namespace qv::integrations::tray {

inline constexpr std::string_view kTrayId = "qel-meetings";

// The shell as the tray reaches it: its tray facility, the windows and quitting.
// shell_tray_host() is the program's; tests record what the tray asks of it.
class TrayHost {
public:
    virtual ~TrayHost() = default;
    virtual shell::Tray* tray() = 0;   // null: no tray facility
    // Nothing happens for a label without a window.
    virtual void show_window(const std::string& label) = 0;
    virtual void focus_window(const std::string& label) = 0;
    // Ends the program with status 0.
    virtual void quit() = 0;
};

// The shell must outlive the host.
std::unique_ptr<TrayHost> shell_tray_host(shell::Shell& shell);

// What the item's clicks reach.
struct TrayApp {
    TrayHost* host = nullptr;              // must outlive the item
    EventSink* events = nullptr;           // "recording:start-now", "meeting-alert:open-brief"
    std::filesystem::path app_data_dir;    // each click opens its own Database here
    alerts::BackgroundStart background_start;
    Runtime* runtime = nullptr;            // the background start's; null: Runtime::global()
    const Clock* clock = nullptr;          // null: the system clock
};

// Creates the item. Fails when the alert table cannot be made or there is no tray facility
// ("tray not available without a display"); the start-up then runs without it.
Status setup_tray(TrayApp app, db::Database& db);

// The eight entries around the current meeting; a failing read counts as no meeting.
shell::TrayMenu build_tray_menu(db::Database& db, const Clock* clock = nullptr);

// Replaces the existing item's menu, then its tooltip and title. Without an item (none was
// made) it succeeds and changes nothing. A failing read of the current meeting is answered
// after the menu (built as without a meeting) was replaced, and leaves the tooltip.
Status refresh_tray(shell::Tray* tray, db::Database& db, const Clock* clock = nullptr);
// refresh_tray as an alert pass's `AlertApp::refresh_tray`.
std::function<Status(db::Database&)> tray_refresher(shell::Tray* tray, const Clock* clock = nullptr);

// The menu's click handler, by entry id; an unknown id does nothing.
void handle_tray_menu(const TrayApp& app, std::string_view entry_id);

// Shows the "main" window and gives it the focus; nothing when it does not exist.
void focus_main_window(TrayHost& host);

}  // namespace qv::integrations::tray
