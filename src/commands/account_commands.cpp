#include "commands/account_commands.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/local_scope.h"
#include "memory/account_secrets.h"
#include "memory/qel_session.h"

namespace qv::commands {
namespace {

namespace qel = memory::qel_session;

constexpr std::string_view kDeviceToken = "device-token";
constexpr std::string_view kNoActiveAccount = "No local Qel account is active.";
const std::string kNullResult = "null";

std::string account_arg(const CommandCall& call, const char* key) { return call.args.at(key).get<std::string>(); }

std::optional<std::string> account_opt_arg(const CommandCall& call, const char* key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

std::unexpected<Error> account_failure(std::string_view prefix, const Error& cause) {
    return std::unexpected(Error(fmt::format("{}{}", prefix, cause.message()), cause.kind()));
}

Result<std::string> store_auth_token(const std::string& token) {
    if (auto stored = memory::account_secrets()->store(kDeviceToken, token); !stored)
        return account_failure("Failed to store token: ", stored.error());
    qv::log("[auth] Device token stored");
    return kNullResult;
}

// Re-activates the account of the stored e-mail; false (with the reason logged) when there is
// none to restore.
bool restore_active_account(db::Database& db, memory::AccountSecrets& secrets) {
    auto email = secrets.read(qel::kAccountEmail);
    if (!email) {
        qv::log("[auth] Stored email read errored: {}", email.error().message());
        return false;
    }
    if (!*email || trim_unicode(**email).empty()) {
        qv::log("[auth] No stored email to restore from: {}", qel::describe_optional(*email));
        return false;
    }
    qv::log("[auth] Restoring active local account from stored email={}", qel::mask_email(**email));
    if (auto scope = db.set_active_local_account(**email); !scope) {
        qv::log("[auth] Restore failed: {}", scope.error().message());
        return false;
    }
    return true;
}

Result<std::string> get_auth_token(db::Database& db) {
    qv::log("[auth] get_auth_token called");
    // A failed read counts as no account: the restore below writes the scope afresh.
    auto scope = db.active_local_scope();
    const bool active = scope && *scope && **scope != db::kLocalLegacyScope;
    qv::log("[auth] has_active_local_account={}", active);
    auto secrets = memory::account_secrets();
    if (!active && !restore_active_account(db, *secrets))
        return fail(std::string(kNoActiveAccount), ErrorKind::NotFound);

    auto token = secrets->read(kDeviceToken);
    if (!token) {
        qv::log("[auth] device-token read errored: {}", token.error().message());
        return account_failure("No token stored: ", token.error());
    }
    if (!*token || (*token)->empty()) {
        qv::log("[auth] device-token missing in credentials store");
        return fail("No token stored", ErrorKind::NotFound);
    }
    qv::log("[auth] device-token read OK (len={})", (*token)->size());
    return nlohmann::json(**token).dump();
}

Result<std::string> clear_auth_token(db::Database& db) {
    // Sign-out completes whatever fails: the scope in force becomes "local_legacy".
    (void)memory::account_secrets()->remove(kDeviceToken);
    (void)db.clear_active_local_account();
    qv::log("[auth] Device token cleared");
    return kNullResult;
}

Result<std::string> activate_local_account(db::Database& db, const std::string& email) {
    auto scope = db.set_active_local_account(email);
    if (!scope) return account_failure("Failed to activate local account: ", scope.error());
    return nlohmann::json(*scope).dump();
}

Result<std::string> store_account_identity(const CommandCall& call) {
    auto stored = qel::store_account_identity_inner(*memory::account_secrets(), account_arg(call, "mode"),
                                                    account_arg(call, "email"), account_opt_arg(call, "orgId"),
                                                    account_opt_arg(call, "orgName"));
    if (!stored) return std::unexpected(stored.error());
    return kNullResult;
}

Result<std::string> get_account_identity() {
    auto identity = qel::get_account_identity_inner(*memory::account_secrets());
    if (!identity) return std::unexpected(identity.error());
    return *identity ? qel::account_identity_json(**identity) : kNullResult;
}

Result<std::string> clear_account_identity() {
    auto secrets = memory::account_secrets();
    for (auto name : {qel::kAccountMode, qel::kAccountOrgId, qel::kAccountOrgName, qel::kAccountEmail})
        (void)secrets->remove(name);
    return kNullResult;
}

}  // namespace

std::vector<NamedBody> account_command_bodies(db::Database& db) {
    return {
        {"store_auth_token", [](const CommandCall& c) { return store_auth_token(account_arg(c, "token")); }},
        {"get_auth_token", [&db](const CommandCall&) { return get_auth_token(db); }},
        {"clear_auth_token", [&db](const CommandCall&) { return clear_auth_token(db); }},
        {"activate_local_account",
         [&db](const CommandCall& c) { return activate_local_account(db, account_arg(c, "email")); }},
        {"store_account_identity", [](const CommandCall& c) { return store_account_identity(c); }},
        {"get_account_identity", [](const CommandCall&) { return get_account_identity(); }},
        {"clear_account_identity", [](const CommandCall&) { return clear_account_identity(); }},
        // The workspace is joined by the page; the device id needs nothing from the core.
        {"connect_account", [](const CommandCall&) -> Result<std::string> { return kNullResult; }},
    };
}

}  // namespace qv::commands
