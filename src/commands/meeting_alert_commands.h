// The page's part in meeting alerts: a pass at once when the main window gains focus (instead
// of waiting for the worker's next minute), and the dismissal of an alert banner, after which
// that kind of alert is never raised again for the meeting.
#pragma once

#include <vector>

#include "commands/command_body.h"
#include "integrations/meeting_alerts.h"

namespace qv::db {
class Database;
}

namespace qv::commands {

// `db` is the application state's handle; it must outlive the bodies. The pass itself opens
// its own database in the app data folder.
std::vector<NamedBody> meeting_alert_command_bodies(db::Database& db, integrations::alerts::AlertApp app);

}  // namespace qv::commands
