// The account identity record: which account is signed in on this machine (its e-mail address,
// personal or corporate, and for a corporate account the workspace's id and name). It lives in
// the account's secret store under four names, never in the database, and nothing is rolled
// back: a write that fails midway leaves the names written before it.
//
//   account-email     the address, trimmed and lower-cased
//   account-mode      "personal" or "corporate"
//   account-org-id    the workspace id, as given (corporate only)
//   account-org-name  the workspace name, as given (corporate only, when not blank)
//
// Log lines show e-mail addresses masked, never in clear.
// Thread rule: stateless; safe from any thread (two stores at once may interleave their names).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "memory/account_secrets.h"

namespace qv::memory::qel_session {

inline constexpr std::string_view kAccountEmail = "account-email";
inline constexpr std::string_view kAccountMode = "account-mode";
inline constexpr std::string_view kAccountOrgId = "account-org-id";
inline constexpr std::string_view kAccountOrgName = "account-org-name";

struct AccountIdentity {
    std::string mode;   // "personal" or "corporate"
    std::string email;
    std::optional<std::string> org_id;     // absent for a personal account
    std::optional<std::string> org_name;   // absent for a personal account
};

// {"mode","email","orgId","orgName"} in that order; an absent value is null.
nlohmann::ordered_json account_identity_json(const AccountIdentity& identity);

// Validates (mode, then e-mail, then the workspace id of a corporate account), then writes the
// names; the validation messages and the store's own error reach the caller unchanged.
Status store_account_identity_inner(AccountSecrets& secrets, std::string_view mode, std::string_view email,
                                    const std::optional<std::string>& org_id,
                                    const std::optional<std::string>& org_name);

// Nullopt when no e-mail (or a blank one) is stored. A mode that is neither "personal" nor
// "corporate" is inferred from whether a workspace id is stored.
Result<std::optional<AccountIdentity>> get_account_identity_inner(AccountSecrets& secrets);

// "jane.doe@example.com" -> "j***@e***.com": tells accounts apart in a log line without the
// address.
std::string mask_email(std::string_view email);

// For log lines: `none`, or the value in double quotes.
std::string describe_optional(const std::optional<std::string>& value);

}  // namespace qv::memory::qel_session
