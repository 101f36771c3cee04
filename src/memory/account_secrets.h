// The account's named secrets (the device token, the fields of the account identity) as this
// library reaches them. They live in the system's credential store, which only a higher library
// can open: it implements AccountSecrets and the start-up installs it here.
//
// Thread rule: implementations are safe from any thread; install before the first command runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::memory {

class AccountSecrets {
public:
    virtual ~AccountSecrets() = default;
    // The value kept under `name`; nullopt when none is kept or it is empty. An error only
    // when the credential store cannot be reached at all.
    virtual Result<std::optional<std::string>> read(std::string_view name) = 0;
    // Keeps `value` under `name`, replacing an earlier one.
    virtual Status store(std::string_view name, std::string_view value) = 0;
    // Removes `name` wherever it is kept; a name kept nowhere is no error.
    virtual Status remove(std::string_view name) = 0;
};

void install_account_secrets(std::shared_ptr<AccountSecrets> secrets);
// The installed store. Before one is installed every call fails (and one line says why): a
// missing store must never read as "signed out".
std::shared_ptr<AccountSecrets> account_secrets();

}  // namespace qv::memory
