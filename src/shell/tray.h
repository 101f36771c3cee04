// The tray facility: items in the desktop's status area, each with a title beside the app's
// icon, a tooltip and a menu given as data (tray_menu.h). On Linux an item is a
// StatusNotifierItem made by libayatana-appindicator3 in the window module, its menu exported
// over D-Bus (dbusmenu); panels show the tooltip as the item's title on hover. With --headless
// or without a display there is no status area: creating an item fails and nothing exists to
// look up.
//
// The shell holds the one facility of the process (Shell::tray()); tests implement it.
// Thread rule: every member may be called from any thread; the indicator itself is touched
// only on the window system's main thread, so a change takes effect a moment later.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "shell/tray_menu.h"

namespace qv::shell {

class Tray {
public:
    virtual ~Tray() = default;
    // An item of the same id is replaced.
    virtual Status create(TrayItemSpec item) = 0;
    virtual bool has(std::string_view id) const = 0;
    // Each fails for an id without an item.
    virtual Status set_menu(std::string_view id, TrayMenu menu) = 0;
    virtual Status set_tooltip(std::string_view id, std::string_view tooltip) = 0;
    virtual Status set_title(std::string_view id, std::string_view title) = 0;
};

// The shell's facility: with `windows` false (headless, no display) every creation fails with
// "tray not available without a display".
std::unique_ptr<Tray> make_shell_tray(bool windows);

}  // namespace qv::shell
