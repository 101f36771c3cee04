#include "commands/meeting_alert_commands.h"

#include <nlohmann/json.hpp>

#include "core/fs.h"

namespace qv::commands {

Result<Json> run_due_meeting_alerts(const integrations::alerts::AlertApp& app, const Args&) {
    auto dir = app_data_dir();
    if (!dir) return fail("No app dir: " + dir.error().message());
    auto raised = integrations::alerts::run_due_alerts_for_app(app, *dir);
    if (!raised) return std::unexpected(raised.error());
    return Json(*raised);
}

Result<Json> dismiss_meeting_alert(db::Database& db, const Args& args) {
    if (auto done = integrations::alerts::dismiss_alert(db, args.text("prepId"), args.text("alertKind")); !done)
        return std::unexpected(done.error());
    return Json();
}

}  // namespace qv::commands
