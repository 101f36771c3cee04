// The desktop's settings for its online accounts: GNOME's Online Accounts panel, where the
// Google, Microsoft, Nextcloud and other accounts whose calendars and address books Evolution
// Data Server reads are added, given access to calendars and contacts, and signed in again.
// Other desktops have no such page for these accounts.
//
// The panel is found by its desktop entry under the XDG data folders ($XDG_DATA_HOME, else
// ~/.local/share, then $XDG_DATA_DIRS) and started by `gio launch`, which returns once the
// settings window is on its way.
//
// Thread rule: no shared state; open_online_accounts_settings waits only for `gio` to exit.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"

namespace qv::shell {

// The panel's desktop entry; nullopt when this desktop has none.
std::optional<std::filesystem::path> online_accounts_settings();

// Starts the panel. Fails with "Could not open the desktop's online accounts settings: " and
// the cause (no such panel here, or what `gio` said).
Status open_online_accounts_settings();

}  // namespace qv::shell
