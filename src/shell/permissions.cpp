/*
 * Decides whether a window may run one of the shell's plugin commands, using two constant tables:
 * window labels and command names. A call is allowed when its label is in the first and its
 * command in the second, so the labels share one grant and no single pair can be granted by
 * itself. Commands are looked up in a hash set built from their table on first use, labels by a
 * scan of their short array. The span getters expose the same arrays the check reads, so the lists
 * they give match what is allowed.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

namespace qv::shell {

namespace {

// Adding a label here gives it the whole command table. The array size is written out, here and
// for the commands: one name too many fails to compile, but a size larger than the list fills the
// rest with empty names, which would then match an empty label or command.
constexpr std::array<std::string_view, 5> kPermissionLabels = {"floating-transcript", "hud-bar", "hud-cards",
                                                               "hud-ctx", "main"};

// The resolved table: area defaults plus the window commands granted one by one.
constexpr std::array<std::string_view, 111> kPermissionCommands = {
    // app
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|version", "plugin:app|shell_version",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // notification
    "plugin:notification|batch", "plugin:notification|cancel", "plugin:notification|check_permissions",
    "plugin:notification|create_channel", "plugin:notification|delete_channel", "plugin:notification|get_active",
    "plugin:notification|get_pending", "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels", "plugin:notification|notify", "plugin:notification|permission_state",
    "plugin:notification|register_action_types", "plugin:notification|register_listener",
    "plugin:notification|remove_active", "plugin:notification|request_permission", "plugin:notification|show",
    // path
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // shell
    "plugin:shell|open",
    // tray
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // webview
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window: the read-only defaults
    "plugin:window|available_monitors", "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
    "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|theme", "plugin:window|title",
    // window: granted one by one
    "plugin:window|close", "plugin:window|destroy", "plugin:window|hide", "plugin:window|set_focus",
    "plugin:window|show", "plugin:window|start_dragging",
};

// Built once, on the first call; the language makes concurrent first callers wait for that. The
// views point at the table's string literals, so no text is copied and they stay valid for the
// whole run.
const std::unordered_set<std::string_view>& permission_set() {
    static const std::unordered_set<std::string_view> set(kPermissionCommands.begin(), kPermissionCommands.end());
    return set;
}

}  // namespace

// Tests the prefix alone, case-sensitively: an invented "plugin:x|y" gives true and is left for
// shell_command_allowed to turn down.
bool is_shell_command(std::string_view command) { return command.starts_with(kShellCommandPrefix); }

// The span views an array with static storage, so a caller may keep it; the same holds for the
// command list.
std::span<const std::string_view> granted_window_labels() { return kPermissionLabels; }

std::span<const std::string_view> granted_shell_commands() { return kPermissionCommands; }

// Both matches are exact. For "main", "plugin:window|close" passes; for a label "settings" it
// fails the second test, and "plugin:window|center" fails the first for any label. A grant does
// not mean a handler exists: Shell::Impl::shell_command returns nullopt for the granted
// "plugin:menu|new".
bool shell_command_allowed(std::string_view command, std::string_view label) {
    if (!permission_set().contains(command)) return false;
    return std::find(kPermissionLabels.begin(), kPermissionLabels.end(), label) != kPermissionLabels.end();
}

std::string acl_refusal(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

}  // namespace qv::shell
