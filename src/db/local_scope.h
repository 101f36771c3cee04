// Local scopes: one listener.db holds the rows of every account signed in on this machine and
// of the time before any sign-in. Scoped rows carry `local_scope`: "local_legacy", or
// "account:" followed by the SHA-256 hex digest of the account's normalised e-mail address
// (the address itself is never stored in a row). The active scope lives in `user_profile`;
// the Database members that read and set it are in database.h. Pure functions here.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::db {

inline constexpr std::string_view kLocalLegacyScope = "local_legacy";
inline constexpr std::string_view kActiveScopeKey = "qel.active_local_scope";
inline constexpr std::string_view kActiveEmailKey = "qel.active_local_email";

// Surrounding white space removed, ASCII A-Z lowered; every other character kept as it is.
std::string normalize_account_email(std::string_view email);
// "account:" + 64 lower-case hex digits for a normalised address that is non-empty and holds
// an at sign; otherwise "valid email is required for local account scope".
Result<std::string> local_scope_for_email(std::string_view email);

}  // namespace qv::db
