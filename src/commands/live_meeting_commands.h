// The commands used during and right after a meeting that stand on their own: answer cards
// (live_answer_commands.h), the live chat with rewriting and expansion (live_chat_commands.h),
// live notes and insights (insight_commands.h) and commitments (commitment_commands.h).
#pragma once

#include <vector>

#include "commands/command_body.h"

namespace qv::session {
struct AppState;
}

namespace qv::commands {

// Every body of those groups; `state` must outlive every call.
std::vector<NamedBody> live_meeting_command_bodies(session::AppState& state);

}  // namespace qv::commands
