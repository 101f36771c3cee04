#include "commands/window_commands.h"

#include <algorithm>

#include "shell/shell.h"

namespace qv::commands {
namespace {

constexpr const char* kFloatingPane = "floating-transcript";
constexpr const char* kHudCards = "hud-cards";

shell::WindowSpec floating_window(std::string label, std::string path) {
    return shell::WindowSpec{.label = std::move(label),
                             .path = std::move(path),
                             .decorations = false,
                             .always_on_top = true,
                             .transparent = true};
}

Result<std::string> open_floating_pane(shell::Shell& shell) {
    // The shell replaces a pane still open under the label, so the new one never meets the old.
    auto spec = floating_window(kFloatingPane, "/?view=floating");
    spec.title = "Transcript";
    spec.width = 480;
    spec.height = 600;
    spec.min_width = 300;
    spec.min_height = 200;
    if (auto opened = shell.open_window(spec); !opened)
        return failf("Failed to create floating pane: {}", opened.error().message());
    return std::string("null");
}

Result<std::string> enter_focused_mode(shell::Shell& shell) {
    auto monitor = shell.primary_monitor();
    if (!monitor) return fail("No primary monitor");
    const auto at = hud_cards_geometry(*monitor);
    if (shell.has_window("main")) shell.hide_window("main");
    // A card window that is open already stays as it is.
    if (shell.has_window(kHudCards)) return std::string("null");
    auto spec = floating_window(kHudCards, "/?view=hud-cards");
    spec.width = at.width;
    spec.height = at.height;
    spec.min_width = 360;
    spec.min_height = 240;
    spec.x = at.x;
    spec.y = at.y;
    // A window that could not be built leaves the page its way back: exit_focused_mode.
    (void)shell.open_window(spec);
    return std::string("null");
}

std::string exit_focused_mode(shell::Shell& shell) {
    for (const char* label : {"hud-bar", "hud-ctx", kHudCards})
        if (shell.has_window(label)) shell.close_window(label);
    if (shell.has_window("main")) {
        shell.show_window("main");
        shell.focus_window("main");
    }
    return "null";
}

}  // namespace

HudGeometry hud_cards_geometry(const shell::Monitor& monitor) {
    const double scale = monitor.scale > 0.0 ? monitor.scale : 1.0;
    const double w = monitor.width / scale;
    const double h = monitor.height / scale;
    const double width = std::min(w - 80.0, 520.0);
    const double height = std::min(h - 80.0, 480.0);
    return HudGeometry{.x = static_cast<int>((w - width) * 0.5),
                       .y = static_cast<int>(h - height - 40.0),
                       .width = static_cast<int>(width),
                       .height = static_cast<int>(height)};
}

std::vector<NamedBody> window_command_bodies(shell::Shell& shell) {
    return {
        {"open_floating_pane", [&shell](const CommandCall&) { return open_floating_pane(shell); }},
        {"close_floating_pane",
         [&shell](const CommandCall&) -> Result<std::string> {
             if (shell.has_window(kFloatingPane)) shell.close_window(kFloatingPane);
             return std::string("null");
         }},
        {"is_floating_pane_open",
         [&shell](const CommandCall&) -> Result<std::string> {
             return std::string(shell.has_window(kFloatingPane) ? "true" : "false");
         }},
        {"enter_focused_mode", [&shell](const CommandCall&) { return enter_focused_mode(shell); }},
        {"exit_focused_mode", [&shell](const CommandCall&) -> Result<std::string> { return exit_focused_mode(shell); }},
    };
}

}  // namespace qv::commands
