// The page's control over the workspace meeting sync: whether the signed-in account is a
// workspace account and how its two per-workspace options stand ("auto": push each meeting when
// its recording stops; "include_raw": always send the transcript turns), changing one option,
// and a push of one meeting now. Personal accounts and signed-out users see all options off
// and cannot change them. The push reports only through "meeting-sync://state".
#pragma once

#include <vector>

#include "commands/command_body.h"
#include "integrations/meeting_sync.h"

namespace qv::commands {

// `app.db` is the application state's handle (not null); it must outlive the bodies.
std::vector<NamedBody> meeting_sync_command_bodies(integrations::meeting_sync::SyncApp app);

}  // namespace qv::commands
