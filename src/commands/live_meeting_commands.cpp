/*
 * Gathers the command bodies of the four live-meeting groups into one list, in the order answers,
 * chat, insights, commitments.
 */
#include "commands/live_meeting_commands.h"

#include "commands/commitment_commands.h"
#include "commands/insight_commands.h"
#include "commands/live_answer_commands.h"
#include "commands/live_chat_commands.h"
#include "session/app_state.h"

namespace qv::commands {

std::vector<NamedBody> live_meeting_command_bodies(session::AppState& state) {
    std::vector<NamedBody> out;
    // `group` is a copy by value because an initializer list's elements are const; moving from a
    // reference to them would quietly copy.
    for (auto group : {live_answer_command_bodies(state), live_chat_command_bodies(state),
                       insight_command_bodies(state), commitment_command_bodies(state.db)})
        std::move(group.begin(), group.end(), std::back_inserter(out));
    return out;
}

}  // namespace qv::commands
