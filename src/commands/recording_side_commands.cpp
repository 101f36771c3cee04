/*
 * Gathers the command bodies of six groups into one flat list, each group built over the
 * application state, its database or the shell.
 */
#include "commands/recording_side_commands.h"

#include "commands/correction_commands.h"
#include "commands/device_commands.h"
#include "commands/ground_truth_commands.h"
#include "commands/meeting_note_commands.h"
#include "commands/speech_model_commands.h"
#include "commands/window_commands.h"
#include "session/app_state.h"

namespace qv::commands {

std::vector<NamedBody> recording_side_command_bodies(session::AppState& state, shell::Shell& shell) {
    std::vector<NamedBody> out;
    // The loop takes each group by value because the elements of an initializer list are const:
    // only the copy can be moved from.
    for (auto group : {correction_command_bodies(state), speech_model_command_bodies(state),
                       device_command_bodies(state), ground_truth_command_bodies(state.db),
                       meeting_note_command_bodies(state), window_command_bodies(shell)})
        std::move(group.begin(), group.end(), std::back_inserter(out));
    return out;
}

}  // namespace qv::commands
