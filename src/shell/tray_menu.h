// A tray item as data: the menu entries and what an item is made of. Plain values, so they
// cross into the window module (which owns the indicator) without anything of the core.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qv::shell {

// One menu entry: an item with an id the handler receives, or a separator.
struct TrayMenuEntry {
    std::string id;
    std::string label;
    bool enabled = true;
    bool is_separator = false;

    static TrayMenuEntry separator() { return {.is_separator = true}; }
    bool operator==(const TrayMenuEntry&) const = default;
};

using TrayMenu = std::vector<TrayMenuEntry>;

struct TrayItemSpec {
    std::string id;
    std::string title;     // the text shown beside the icon
    std::string tooltip;
    TrayMenu menu;
    // The chosen entry's id; runs on the window system's main thread.
    std::function<void(const std::string& entry_id)> on_menu;
};

}  // namespace qv::shell
