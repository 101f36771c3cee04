// The shell: the page bridge plus the program's windows. With a display, windows are
// WebKitGTK views on the GTK main loop; with --headless or no display, no window opens and
// each window's address is printed ("Main window: <address>" for "main",
// "Window <label>: <address>" for the others) so any browser can be that window.
//
// One per process, created and run on the main thread. run() blocks until quit(); quit() and
// the window operations may be called from any thread. Closing, showing, hiding and focusing a
// window are requests to the window system that take effect a moment later; a window being
// closed is still listed until then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "shell/app_config.h"
#include "shell/bridge.h"
#include "shell/ipc.h"
#include "shell/tray.h"

namespace qv::shell {

// The origin and size in physical pixels; the logical size is the physical one divided by
// `scale`.
struct Monitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale = 1.0;
};

// Sent to the main window's page when the window manager asks the window to close. The window
// stays; the page answers with plugin:window|destroy, plugin:window|hide or nothing. A main
// window whose page has no event stream open closes at once, as every other window does.
inline constexpr const char* kCloseRequestedEvent = "window://close-requested";
// Files dragged over a window and dropped on it ({"paths": absolute local paths}); a browser tab
// as the window gets none of these.
inline constexpr const char* kDragOverEvent = "window://drag-over";
inline constexpr const char* kDragLeaveEvent = "window://drag-leave";
inline constexpr const char* kDropEvent = "window://drop";

class Shell {
public:
    struct Options {
        bool headless = false;          // also forced when no display can be opened
        std::uint16_t port = 0;         // 0: the kept port, else any free one
        // Keeps the bridge's port for this data folder: the page's origin, and with it the
        // page's local storage, depends on the port. Empty: nothing kept.
        std::filesystem::path port_file;
        // Keeps the main window's token for this data folder (mode 0600), so a browser tab left
        // open over a restart goes on working with its address. Empty: a new token each start.
        std::filesystem::path main_token_file;
        IpcHandler* ipc = nullptr;      // not owned; must outlive the shell
        // Where address lines go (standard output by default).
        std::function<void(const std::string&)> print_line;
        // Opens an address in the user's browser or mail program (xdg-open by default).
        std::function<Status(const std::string&)> open_external;
        // Handed to the bridge's GET /asset (see Bridge::Options).
        std::filesystem::path file_root;
        std::function<std::string(std::string_view extension)> file_type;
    };

    static Result<std::unique_ptr<Shell>> start(Options options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    bool headless() const;
    Bridge& bridge();
    // The tray facility; without windows it creates no item.
    Tray& tray();

    // Opens `address` with the browser opener (Options::open_external) when
    // is_openable_address allows it, and waits for the opener. A refused address fails with
    // "Address not allowed to be opened" and starts nothing. Safe from any thread.
    Status open_address(const std::string& address);

    // A window whose label is open already is replaced.
    Status open_window(const WindowSpec& spec);
    void close_window(const std::string& label);
    bool has_window(const std::string& label) const;
    // Nothing happens for a label without a window.
    void show_window(const std::string& label);
    void hide_window(const std::string& label);
    void focus_window(const std::string& label);
    bool is_window_visible(const std::string& label) const;
    // A window with a web view of its own (never when headless).
    bool has_webview(const std::string& label) const;
    // Loads `address` in the window's web view; its current address loads the page anew.
    // Fails when there is no such web view.
    Status navigate(const std::string& label, const std::string& address);
    // Runs `script` in the window's page (after a navigate(), in the page it loads). `done`, when
    // given, gets the result as text or the script's error, on the main thread.
    void evaluate_script(const std::string& label, const std::string& script,
                         std::function<void(Result<std::string>)> done = {});
    // Headless: a virtual 1920 x 1080 monitor.
    std::optional<Monitor> primary_monitor() const;
    // The window's inner size and its position as the window system reports them; headless, as
    // the window was opened (no position when the spec placed none). Nullopt for no window.
    std::optional<std::pair<int, int>> window_size(const std::string& label) const;
    std::optional<std::pair<int, int>> window_position(const std::string& label) const;

    void run();
    void quit();

private:
    Shell();
    struct Impl;
    // Shared only so that window callbacks can hold it weakly: GTK may destroy a window after
    // its shell is gone.
    std::shared_ptr<Impl> impl_;
};

// Addresses the shell opens for the page: http(s) links with a word character after the
// scheme, mailto: and tel:.
bool is_openable_address(std::string_view address);

}  // namespace qv::shell
