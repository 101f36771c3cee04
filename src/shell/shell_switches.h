// The shell library's environment switches (see core/switches.h): outside addresses and the
// chooser program a user may set, read by the start-up and set by the program before anything
// reads them; unset keeps the build's own.
#pragma once

#include <optional>
#include <string>

namespace qv::shell {

struct ShellSwitches {
    // The account service's base address: VITE_QEL_API_BASE, else QEL_API_BASE, as given.
    std::optional<std::string> account_service_base;
    // The update check's address (QEL_UPDATE_ENDPOINT, as given, even empty).
    std::optional<std::string> update_endpoint;
    // The program run for the desktop's chooser dialogs (QEL_PATH_CHOOSER, trimmed).
    std::optional<std::string> path_chooser;
};

}  // namespace qv::shell
