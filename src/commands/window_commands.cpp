#include "commands/window_commands.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/log_failure.h"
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

}  // namespace

Result<Json> open_floating_pane(shell::Shell& shell, const Args&) {
    // The shell replaces a pane still open under the label, so the new one never meets the old.
    auto spec = floating_window(kFloatingPane, "/?view=floating");
    spec.title = "Transcript";
    spec.width = 480;
    spec.height = 600;
    spec.min_width = 300;
    spec.min_height = 200;
    if (auto opened = shell.open_window(spec); !opened)
        return failf("Failed to create floating pane: {}", opened.error().message());
    return Json();
}

Result<Json> close_floating_pane(shell::Shell& shell, const Args&) {
    if (shell.has_window(kFloatingPane)) shell.close_window(kFloatingPane);
    return Json();
}

Result<Json> is_floating_pane_open(shell::Shell& shell, const Args&) { return Json(shell.has_window(kFloatingPane)); }

Result<Json> enter_focused_mode(shell::Shell& shell, const Args&) {
    auto monitor = shell.primary_monitor();
    if (!monitor) return fail("No primary monitor");
    const auto at = hud_cards_geometry(*monitor);
    if (shell.has_window("main")) shell.hide_window("main");
    // A card window that is open already stays as it is.
    if (shell.has_window(kHudCards)) return Json();
    auto spec = floating_window(kHudCards, "/?view=hud-cards");
    spec.width = at.width;
    spec.height = at.height;
    spec.min_width = 360;
    spec.min_height = 240;
    spec.x = at.x;
    spec.y = at.y;
    // A window that could not be built leaves the page its way back: exit_focused_mode.
    log_if_failed(shell.open_window(spec), fmt::format("[window] Opening {}", spec.label));
    return Json();
}

Result<Json> exit_focused_mode(shell::Shell& shell, const Args&) {
    for (const char* label : {"hud-bar", "hud-ctx", kHudCards})
        if (shell.has_window(label)) shell.close_window(label);
    if (shell.has_window("main")) {
        shell.show_window("main");
        shell.focus_window("main");
    }
    return Json();
}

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

}  // namespace qv::commands
