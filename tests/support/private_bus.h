// A session bus of a test's own that has no services and starts none: a desktop session
// without Evolution Data Server. dbus-daemon runs as long as the object.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/process.h"
#include "support/temp_dir.h"

namespace qv::test {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // "unix:path=..."; empty when the bus did not come up (see error()).
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

private:
    TempDir dir_{"bus"};
    std::optional<Process> daemon_;
    std::string address_;
    std::string error_;
};

}  // namespace qv::test
