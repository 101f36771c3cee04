// WebKitGTK windows behind the Shell, served by the window module (gtk_module.h), which
// init() loads. Every function here runs on the GTK main thread; only init() may be called
// before init() has succeeded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "shell/app_config.h"
#include "shell/gtk_module.h"
#include "shell/tray_menu.h"

namespace qv::shell::gtk {

// Loads the window module and initialises GTK; false when either fails (no display).
bool init();
// Creates and shows a window loading `address`; `on_closed` runs (on the main thread) when the
// window is destroyed. `on_close_request` (may be empty) runs when the window manager asks the
// window to close; true keeps the window (its page decides), false lets it close.
// `on_file_drag` (may be empty) hears files dragged over the window and dropped on it; WebKit
// never sees such a drag, so a dropped file is not opened in place of the page.
void open(const WindowSpec& spec, const std::string& address, std::function<void()> on_closed,
          std::function<bool()> on_close_request = {}, FileDragHook on_file_drag = {});
void close(const std::string& label);
void set_visible(const std::string& label, bool visible);
void focus(const std::string& label);
std::optional<std::pair<int, int>> size(const std::string& label);
std::optional<std::pair<int, int>> position(const std::string& label);
bool visible(const std::string& label);
// x, y, width, height (physical pixels) and scale of the primary monitor.
std::optional<std::tuple<int, int, int, int, double>> primary_monitor();
bool has(const std::string& label);
// Loads `address` in the window's view (the address it shows already loads anew); false when
// there is no such window.
bool navigate(const std::string& label, const std::string& address);
// Runs `script` in the window's page; right after navigate(), in the page that load brings
// once it commits. `done` (may be empty) gets (true, result as text) or (false, error); a script
// still waiting when the window closes is dropped.
void evaluate(const std::string& label, const std::string& script, std::function<void(bool, std::string)> done);
// Moves the window with the pointer until the primary button is released, as a press on a title
// bar would; nothing happens for a label without a window or a display without a pointer.
void start_drag(const std::string& label);
// The tray's indicators (tray.h), by item id: creating one replaces an item of the same id; a
// change to an id without an item does nothing.
void tray_create(const TrayItemSpec& item);
void tray_set_menu(const std::string& id, const TrayMenu& menu);
void tray_set_tooltip(const std::string& id, const std::string& text);
void tray_set_title(const std::string& id, const std::string& text);
// Runs `fn` on the main thread (directly when already there).
void invoke(std::function<void()> fn);
void run();
void quit();

}  // namespace qv::shell::gtk
