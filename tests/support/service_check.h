// For a test that needs a service the set-up installs (the Evolution Data Server test service,
// the sound server, the keyring, catdoc): where the service is missing the test skips, but in a
// CI run (CI=true) it fails, so a run whose service did not come up never looks green.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.h"

namespace qv::test {

// Why Debian's python cannot import `module` (the set-up's package `package` has it), or nullopt.
inline std::optional<std::string> python_module_missing(const std::string& module, std::string_view package) {
    auto run = qv::run_process({.argv = {"/usr/bin/python3", "-c", "import " + module}});
    if (run && run->status.success()) return std::nullopt;
    return std::string("/usr/bin/python3 cannot import ") + module + " (" + std::string(package) + ")";
}

// Why the test sound server (scripts/test-services/pulseaudio.sh) cannot be reached, or nullopt.
inline std::optional<std::string> sound_server_missing() {
    if (std::getenv("PULSE_SERVER") != nullptr) return std::nullopt;
    return std::string("no sound server: PULSE_SERVER is unset (make test starts one)");
}

// Why a program the set-up installs is not on the search path, or nullopt.
inline std::optional<std::string> program_missing(std::string_view program, std::string_view package) {
    if (qv::find_program(program)) return std::nullopt;
    return std::string(program) + " is not installed (" + std::string(package) + ")";
}

inline bool ci_run() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

}  // namespace qv::test

// `missing`: why the service cannot be reached, or nullopt. Use in a test body or SetUp().
#define QV_NEEDS_SERVICE(missing)                                                          \
    do {                                                                                   \
        if (const std::optional<std::string> qv_missing_ = (missing)) {                    \
            if (::qv::test::ci_run()) FAIL() << *qv_missing_ << " (a CI run needs it)";    \
            GTEST_SKIP() << *qv_missing_;                                                  \
        }                                                                                  \
    } while (false)
