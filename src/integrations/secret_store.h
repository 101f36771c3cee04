// The account secret store: the app's few named secrets (the device token, the account identity
// fields, calendar tokens) kept in the Secret Service (libsecret) as one password entry each,
// service "com.quorvane.listener" and account the secret's name. There is no plain-text
// fallback: without a Secret Service, reads and stores fail with "Keyring error: <cause>".
//
// Earlier installations kept secrets in clear in "credentials.json" in the app data folder, a
// JSON object of names to text values (anything else counts as empty). A value found there is
// moved: it is written to the Secret Service and taken out of the file, so the file only ever
// shrinks. Its rewrites go through "credentials.json.tmp" (mode 0600) and a rename, one at a
// time within the process, so two rewrites cannot undo each other's change.
//
// No cache: every call asks the file and the Secret Service again.
// Thread rule: every function is safe from any thread; the calls block on D-Bus round trips,
// so callers on the runtime use its blocking pool.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "memory/account_secrets.h"

namespace qv::integrations {

inline constexpr std::string_view kSecretService = "com.quorvane.listener";

// The value kept under `name`; nullopt when none is kept or it is empty. The error
// "Keyring error: ..." only when the Secret Service cannot be reached; a failing lookup is
// logged and gives nullopt.
Result<std::optional<std::string>> read_listener_secret(std::string_view name);
// Keeps the value in the Secret Service, then takes the name out of the credentials file.
// Errors: "Keyring error: ..." (nothing changed) or the file's rewrite error (the value is kept).
Status store_listener_secret(std::string_view name, std::string_view value);
// Removes the name from the credentials file and the Secret Service. Only a failed rewrite of
// the file is an error, reported after the Secret Service entry is gone too, so a sign-out
// never leaves the token behind.
Status delete_listener_secret(std::string_view name);

// The credentials file; nullopt when the app data folder cannot be named.
std::optional<std::filesystem::path> credentials_path();
// Its names and values; empty when it is missing, unreadable or not an object of texts.
std::map<std::string, std::string> read_credentials_map();
// Replaces its content. Errors: "Create dir: ...", "Serialize: ...", "Write tmp: ...", "Rename: ...".
Status write_credentials_map(const std::map<std::string, std::string>& map);

// The store above behind the memory library's interface; the start-up installs it.
class ListenerSecrets final : public memory::AccountSecrets {
public:
    Result<std::optional<std::string>> read(std::string_view name) override { return read_listener_secret(name); }
    Status store(std::string_view name, std::string_view value) override { return store_listener_secret(name, value); }
    Status remove(std::string_view name) override { return delete_listener_secret(name); }
};

}  // namespace qv::integrations
