// The recording side's command groups that stand on their own: background correction, speech
// models, devices and permissions, ground-truth labels, meeting notes and highlights, and the
// floating windows.
#pragma once

#include <vector>

#include "commands/command_body.h"

namespace qv::session {
struct AppState;
}
namespace qv::shell {
class Shell;
}

namespace qv::commands {

// Every body of those groups; `state` and `shell` must outlive every call.
std::vector<NamedBody> recording_side_command_bodies(session::AppState& state, shell::Shell& shell);

}  // namespace qv::commands
