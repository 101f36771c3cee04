// Hands the command library's bodies to the dispatcher; the composition root calls
// register_command_bodies once, before the bridge serves.
#pragma once

#include <vector>

#include "commands/command_body.h"

namespace qv::session {
struct AppState;
}
namespace qv::shell {
class Shell;
}

namespace qv::main {

using session::AppState;
class Dispatcher;

void add_command_bodies(Dispatcher& dispatcher, std::vector<commands::NamedBody> bodies);
// Every group of command bodies, over the application state and the shell (which outlive them).
void register_command_bodies(Dispatcher& dispatcher, AppState& state, shell::Shell& shell);

}  // namespace qv::main
