#include "memory/account_secrets.h"

#include <mutex>

#include "core/log.h"

namespace qv::memory {
namespace {

class MissingAccountSecrets final : public AccountSecrets {
public:
    Result<std::optional<std::string>> read(std::string_view) override { return missing(); }
    Status store(std::string_view, std::string_view) override { return missing(); }
    Status remove(std::string_view) override { return missing(); }

private:
    std::unexpected<Error> missing() {
        std::call_once(logged_, [] { qv::log("[auth] no credential store is installed"); });
        return fail("Keyring error: no credential store is installed", ErrorKind::Unavailable);
    }
    std::once_flag logged_;
};

std::mutex g_account_secrets_mutex;
std::shared_ptr<AccountSecrets> g_account_secrets;

}  // namespace

void install_account_secrets(std::shared_ptr<AccountSecrets> secrets) {
    std::lock_guard lock(g_account_secrets_mutex);
    g_account_secrets = std::move(secrets);
}

std::shared_ptr<AccountSecrets> account_secrets() {
    std::lock_guard lock(g_account_secrets_mutex);
    if (!g_account_secrets) g_account_secrets = std::make_shared<MissingAccountSecrets>();
    return g_account_secrets;
}

}  // namespace qv::memory
