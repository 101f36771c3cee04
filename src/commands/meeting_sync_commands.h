// The page's control over the workspace meeting sync: whether the signed-in account is a
// workspace account and how its two per-workspace options stand ("auto": push each meeting when
// its recording stops; "include_raw": always send the transcript turns), changing one option,
// and a push of one meeting now. Personal accounts and signed-out users see all options off
// and cannot change them. The push reports only through "meeting-sync://state".
#pragma once

#include "commands/command_body.h"
#include "integrations/meeting_sync.h"

namespace qv::commands {

Result<Json> get_meeting_sync_settings(db::Database& db, const Args& args);   // {auto, corporate, include_raw}
Result<Json> set_meeting_sync_setting(db::Database& db, const Args& args);
// Answers at once: the page follows the push through its state events.
Result<Json> sync_meeting_now(const integrations::meeting_sync::SyncApp& app, const Args& args);

}  // namespace qv::commands
