// The floating transcript pane and the focused mode. The pane is a small window of the live
// transcript that stays above other windows; focused mode hides the main window and floats a
// card window (the heads-up display) near the bottom of the primary monitor. Both windows load
// the app's own page with a `view` parameter, undecorated, on top and transparent:
//
//   "floating-transcript"  /?view=floating   480 x 600, at least 300 x 200, placed by the system
//   "hud-cards"            /?view=hud-cards  min(W - 80, 520) x min(H - 80, 480), at least
//                                            360 x 240, centred, 40 above the bottom edge
//
// (W x H: the primary monitor in logical pixels; the monitor is taken to sit at (0, 0).) Window
// requests take effect a moment after the command answers; the commands keep no state of their
// own.
#pragma once

#include "commands/command_body.h"

namespace qv::shell {
class Shell;
struct Monitor;
}

namespace qv::commands {

struct HudGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const HudGeometry&) const = default;
};

// Where the card window of focused mode goes on `monitor`.
HudGeometry hud_cards_geometry(const shell::Monitor& monitor);

Result<Json> open_floating_pane(shell::Shell& shell, const Args& args);
Result<Json> close_floating_pane(shell::Shell& shell, const Args& args);
Result<Json> is_floating_pane_open(shell::Shell& shell, const Args& args);
Result<Json> enter_focused_mode(shell::Shell& shell, const Args& args);
Result<Json> exit_focused_mode(shell::Shell& shell, const Args& args);

}  // namespace qv::commands
