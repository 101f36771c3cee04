// The page's part in meeting alerts: a pass at once when the main window gains focus (instead
// of waiting for the worker's next minute), and the dismissal of an alert banner, after which
// that kind of alert is never raised again for the meeting.
#pragma once

#include "commands/command_body.h"
#include "integrations/meeting_alerts.h"

namespace qv::commands {

// The number of alerts raised. The pass opens its own database in the app data folder.
Result<Json> run_due_meeting_alerts(const integrations::alerts::AlertApp& app, const Args& args);
Result<Json> dismiss_meeting_alert(db::Database& db, const Args& args);

}  // namespace qv::commands
