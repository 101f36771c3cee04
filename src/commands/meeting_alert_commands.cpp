#include "commands/meeting_alert_commands.h"

#include <nlohmann/json.hpp>

#include "core/fs.h"

namespace qv::commands {
namespace {

Result<std::string> run_due_meeting_alerts(const integrations::alerts::AlertApp& app) {
    auto dir = app_data_dir();
    if (!dir) return fail("No app dir: " + dir.error().message());
    auto raised = integrations::alerts::run_due_alerts_for_app(app, *dir);
    if (!raised) return std::unexpected(raised.error());
    return nlohmann::json(*raised).dump();
}

Result<std::string> dismiss_meeting_alert(db::Database& db, const CommandCall& call) {
    const auto prep_id = call.args.at("prepId").get<std::string>();
    const auto kind = call.args.at("alertKind").get<std::string>();
    if (auto done = integrations::alerts::dismiss_alert(db, prep_id, kind); !done)
        return std::unexpected(done.error());
    return std::string("null");
}

}  // namespace

std::vector<NamedBody> meeting_alert_command_bodies(db::Database& db, integrations::alerts::AlertApp app) {
    return {
        {"run_due_meeting_alerts", [app = std::move(app)](const CommandCall&) { return run_due_meeting_alerts(app); }},
        {"dismiss_meeting_alert", [&db](const CommandCall& c) { return dismiss_meeting_alert(db, c); }},
    };
}

}  // namespace qv::commands
