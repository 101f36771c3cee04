// The keyring tests run only on the private session bus of scripts/test-services/keyring.sh:
// against a desktop's own keyring they would overwrite the app's real account secrets.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace qv::test {

// Why a keyring test must skip here; nullopt when the session bus is the test service's.
inline std::optional<std::string> keyring_service_missing() {
    const char* service_bus = std::getenv("QV_TEST_KEYRING_BUS");
    const char* session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (service_bus == nullptr || session_bus == nullptr || std::string_view(service_bus) != session_bus)
        return "no keyring test service running (scripts/test-services/keyring.sh)";
    return std::nullopt;
}

}  // namespace qv::test
