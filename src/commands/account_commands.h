// The sign-in token, the active local account and the account identity: what the page hands
// the core after it signed in with the account service itself. The token and the identity live
// in the account's secret store (memory/account_secrets.h); the active local account, which
// fixes the scope every user-visible row is stored and read under, lives in the database.
//
//   sign-in:  activate_local_account, store_auth_token, store_account_identity
//   sign-out: clear_auth_token, clear_account_identity (never fail, so sign-out completes)
//
// After a partial failure the three can disagree; get_auth_token repairs the case the rest of
// the program depends on (a token and an identity but no active account) by activating the
// stored e-mail's account again. No token or e-mail address is ever logged in clear.
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

Result<Json> store_auth_token(const Args& args);
Result<Json> get_auth_token(db::Database& db, const Args& args);
Result<Json> clear_auth_token(db::Database& db, const Args& args);
Result<Json> activate_local_account(db::Database& db, const Args& args);
Result<Json> store_account_identity(const Args& args);
Result<Json> get_account_identity(const Args& args);
Result<Json> clear_account_identity(const Args& args);
// The workspace is joined by the page; the device id needs nothing from the core.
Result<Json> connect_account(const Args& args);

}  // namespace qv::commands
