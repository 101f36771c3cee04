// What the program's command bodies are handed: the parts of the application state and the
// shell each body names as its service, and the small records some groups share. The
// composition root calls register_command_bodies once, before the bridge serves; tests build the
// same services and add their own doubles over them.
#pragma once

#include "commands/command_services.h"

namespace qv::session {
struct AppState;
}
namespace qv::shell {
class Autostart;
class Shell;
}

namespace qv::main {

using session::AppState;
class Dispatcher;

// Over the application state and the shell, which outlive every call.
commands::CommandServices app_command_services(AppState& state, shell::Shell& shell);
// The body of every built command of the table, over app_command_services with the start-up's
// launch at sign-in (null: none on this system) and whether it started with --background.
void register_command_bodies(Dispatcher& dispatcher, AppState& state, shell::Shell& shell,
                             const shell::Autostart* autostart, bool background);

}  // namespace qv::main
