#include "commands/meeting_sync_commands.h"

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

}  // namespace

Result<Json> get_meeting_sync_settings(db::Database& db, const Args&) {
    auto workspace = workspace_identity();
    if (!workspace) return std::unexpected(workspace.error());
    sync::SyncPrefs prefs{.auto_sync = false, .include_raw = false};
    if (*workspace) prefs = sync::read_sync_prefs(&db, (*workspace)->org_id.value_or(""));
    Json answer;
    answer["auto"] = prefs.auto_sync;
    answer["corporate"] = workspace->has_value();
    answer["include_raw"] = prefs.include_raw;
    return answer;
}

Result<Json> set_meeting_sync_setting(db::Database& db, const Args& args) {
    auto workspace = workspace_identity();
    if (!workspace) return std::unexpected(workspace.error());
    if (!*workspace) return fail("Meeting-sync settings are only available for workspace accounts.", ErrorKind::Forbidden);
    const std::string org = (*workspace)->org_id.value_or("");
    const auto& key = args.text("key");
    std::string setting;
    if (key == "auto") setting = sync::auto_setting_key(org);
    else if (key == "include_raw") setting = sync::include_raw_setting_key(org);
    else return fail("Unknown meeting-sync setting: " + key, ErrorKind::InvalidArgument);
    if (auto stored = db::set_setting(db, setting, args.flag("value") ? "true" : "false"); !stored)
        return std::unexpected(stored.error());
    return Json();
}

Result<Json> sync_meeting_now(const integrations::meeting_sync::SyncApp& app, const Args& args) {
    sync::start_manual_sync(app, args.text("sessionId"));
    return Json();
}

}  // namespace qv::commands
