// An Evolution Data Server of a test's own: the source registry and the calendar and
// address-book factories that scripts/test-services/session-eds.sh starts, on a private session
// bus (PrivateBus) and a scratch HOME, all ended with the object. For calendars that keep a
// factory busy for hours (an endless rule by the second, a zone that changes every second): the
// shared service would spin on through the rest of the run, this one is killed with the test.
//
// It points this process's DBUS_SESSION_BUS_ADDRESS and QV_TEST_EDS_BUS at its bus and
// QV_TEST_EDS_DATA at its data folder, so the fixtures of eds_fixture.h and the scans use it.
// GLib connects a process to its session bus once: make it before anything in the process
// reaches the bus, one per process (CTest runs each test case in a process of its own).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace qv::test {

class PrivateEds {
public:
    PrivateEds();
    ~PrivateEds();
    PrivateEds(const PrivateEds&) = delete;
    PrivateEds& operator=(const PrivateEds&) = delete;

    // Why it did not come up; empty when it runs.
    const std::string& error() const { return error_; }
    const std::string& bus() const { return bus_.address(); }
    // The environment a program needs to use it (the bus and the variables above).
    std::vector<std::pair<std::string, std::string>> environment() const;

private:
    PrivateBus bus_;
    TempDir dir_{"eds"};
    std::vector<Process> daemons_;
    std::string error_;
};

}  // namespace qv::test
