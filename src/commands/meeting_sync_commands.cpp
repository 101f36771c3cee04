#include "commands/meeting_sync_commands.h"

#include <cassert>

#include <nlohmann/json.hpp>

#include "db/state.h"
#include "memory/account_secrets.h"
#include "memory/qel_session.h"

namespace qv::commands {
namespace {

namespace sync = integrations::meeting_sync;
namespace qel = memory::qel_session;

// The identity when it is a workspace account; nullopt for none or a personal one.
Result<std::optional<qel::AccountIdentity>> workspace_identity() {
    auto identity = qel::get_account_identity_inner(*memory::account_secrets());
    if (!identity) return std::unexpected(identity.error());
    if (!*identity || (*identity)->mode != "corporate") return std::optional<qel::AccountIdentity>{};
    return identity;
}

Result<std::string> get_meeting_sync_settings(db::Database& db) {
    auto workspace = workspace_identity();
    if (!workspace) return std::unexpected(workspace.error());
    sync::SyncPrefs prefs{.auto_sync = false, .include_raw = false};
    if (*workspace) prefs = sync::read_sync_prefs(&db, (*workspace)->org_id.value_or(""));
    nlohmann::ordered_json answer;
    answer["auto"] = prefs.auto_sync;
    answer["corporate"] = workspace->has_value();
    answer["include_raw"] = prefs.include_raw;
    return answer.dump();
}

Result<std::string> set_meeting_sync_setting(db::Database& db, const CommandCall& call) {
    auto workspace = workspace_identity();
    if (!workspace) return std::unexpected(workspace.error());
    if (!*workspace) return fail("Meeting-sync settings are only available for workspace accounts.", ErrorKind::Forbidden);
    const std::string org = (*workspace)->org_id.value_or("");
    const auto key = call.args.at("key").get<std::string>();
    std::string setting;
    if (key == "auto") setting = sync::auto_setting_key(org);
    else if (key == "include_raw") setting = sync::include_raw_setting_key(org);
    else return fail("Unknown meeting-sync setting: " + key, ErrorKind::InvalidArgument);
    if (auto stored = db::set_setting(db, setting, call.args.at("value").get<bool>() ? "true" : "false"); !stored)
        return std::unexpected(stored.error());
    return std::string("null");
}

}  // namespace

std::vector<NamedBody> meeting_sync_command_bodies(sync::SyncApp app) {
    assert(app.db != nullptr && "the application state's database");
    db::Database& db = *app.db;
    return {
        {"get_meeting_sync_settings", [&db](const CommandCall&) { return get_meeting_sync_settings(db); }},
        {"set_meeting_sync_setting", [&db](const CommandCall& c) { return set_meeting_sync_setting(db, c); }},
        // Answers at once: the page follows the push through its state events.
        {"sync_meeting_now",
         [app = std::move(app)](const CommandCall& c) -> Result<std::string> {
             sync::start_manual_sync(app, c.args.at("sessionId").get<std::string>());
             return std::string("null");
         }},
    };
}

}  // namespace qv::commands
