/*
 * Sign-in and sign-out work on two stores, the account's secrets and the database's active
 * account, and the bodies here move call arguments into them or read them back as JSON. Writes and
 * activations that fail are returned to the caller, while failed removals are only logged so that
 * the rest of a sign-out still runs. The two stores meet in get_auth_token, which insists on an
 * active account, restored from the stored e-mail if need be, before it reads the token. Commands
 * with nothing to report answer JSON null.
 */
#include "commands/account_commands.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/log_failure.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/local_scope.h"
#include "memory/account_secrets.h"
#include "memory/qel_session.h"

namespace qv::commands {
namespace {

namespace qel = memory::qel_session;

// Storing, reading and removing the token share this key; an entry saved under another name would
// not be found.
constexpr std::string_view kDeviceToken = "device-token";
constexpr std::string_view kNoActiveAccount = "No local Qel account is active.";

// Only the text gains the prefix; the cause's kind is kept, so a caller that branches on it sees
// the same kind as before.
std::unexpected<Error> account_failure(std::string_view prefix, const Error& cause) {
    return std::unexpected(Error(fmt::format("{}{}", prefix, cause.message()), cause.kind()));
}

// Re-activates the account of the stored e-mail; false (with the reason logged) when there is
// none to restore.
bool restore_active_account(db::Database& db, memory::AccountSecrets& secrets) {
    // The read has two layers: an outer failure means the store could not be read, an empty inner
    // optional means no entry exists. An entry of nothing but whitespace is treated like a missing
    // one.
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

}  // namespace

Result<Json> store_auth_token(const Args& args) {
    if (auto stored = memory::account_secrets()->store(kDeviceToken, args.text("token")); !stored)
        return account_failure("Failed to store token: ", stored.error());
    qv::log("[auth] Device token stored");
    return Json();
}

Result<Json> get_auth_token(db::Database& db, const Args&) {
    qv::log("[auth] get_auth_token called");
    // A failed read counts as no account: the restore below writes the scope afresh.
    auto scope = db.active_local_scope();
    // The tests run left to right, so the scope is dereferenced only after the read succeeded and
    // gave a value. The legacy scope that clear_auth_token leaves behind counts as not signed in:
    // "local_legacy" gives false here and leads to the restore below.
    const bool active = scope && *scope && **scope != db::kLocalLegacyScope;
    qv::log("[auth] has_active_local_account={}", active);
    auto secrets = memory::account_secrets();
    // The restore runs only when no account is active, so a scope already in force is never
    // switched by reading the token.
    if (!active && !restore_active_account(db, *secrets))
        return fail(std::string(kNoActiveAccount), ErrorKind::NotFound);

    auto token = secrets->read(kDeviceToken);
    if (!token) {
        qv::log("[auth] device-token read errored: {}", token.error().message());
        // A store that fails keeps its own error kind, whereas a missing or empty token below is
        // reported as NotFound.
        return account_failure("No token stored: ", token.error());
    }
    if (!*token || (*token)->empty()) {
        qv::log("[auth] device-token missing in credentials store");
        return fail("No token stored", ErrorKind::NotFound);
    }
    // Logs the length alone, and before the move on the next line empties the string.
    qv::log("[auth] device-token read OK (len={})", (*token)->size());
    return Json(std::move(**token));
}

Result<Json> clear_auth_token(db::Database& db, const Args&) {
    // Sign-out completes whatever fails: the scope in force becomes "local_legacy".
    log_if_failed(memory::account_secrets()->remove(kDeviceToken), "[auth] Removing the device token");
    // Runs even if the token could not be removed. The stored e-mail is left to
    // clear_account_identity; until that has run, get_auth_token can activate the same account
    // again.
    log_if_failed(db.clear_active_local_account(), "[auth] Clearing the active local account");
    qv::log("[auth] Device token cleared");
    return Json();
}

Result<Json> activate_local_account(db::Database& db, const Args& args) {
    auto scope = db.set_active_local_account(args.text("email"));
    if (!scope) return account_failure("Failed to activate local account: ", scope.error());
    // The answer is the scope the activation returned, not the e-mail that was passed in.
    return Json(std::move(*scope));
}

Result<Json> store_account_identity(const Args& args) {
    auto stored = qel::store_account_identity_inner(*memory::account_secrets(), args.text("mode"), args.text("email"),
                                                    args.opt_text("orgId"), args.opt_text("orgName"));
    if (!stored) return std::unexpected(stored.error());
    return Json();
}

Result<Json> get_account_identity(const Args&) {
    auto identity = qel::get_account_identity_inner(*memory::account_secrets());
    if (!identity) return std::unexpected(identity.error());
    // Having no stored identity is a normal answer, null, and not an error.
    return *identity ? qel::account_identity_json(**identity) : Json();
}

Result<Json> clear_account_identity(const Args&) {
    auto secrets = memory::account_secrets();
    // Each removal stands alone: if one fails it is logged by name and the remaining entries are
    // still removed.
    for (auto name : {qel::kAccountMode, qel::kAccountOrgId, qel::kAccountOrgName, qel::kAccountEmail})
        log_if_failed(secrets->remove(name), fmt::format("[auth] Removing {}", name));
    return Json();
}

Result<Json> connect_account(const Args&) { return Json(); }

}  // namespace qv::commands
