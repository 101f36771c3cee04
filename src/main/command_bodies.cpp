#include "main/command_bodies.h"

#include <cassert>

#include "commands/account_commands.h"
#include "commands/live_meeting_commands.h"
#include "commands/llm_commands.h"
#include "commands/meeting_alert_commands.h"
#include "commands/meeting_pass_commands.h"
#include "commands/meeting_sync_commands.h"
#include "commands/llm_config_commands.h"
#include "commands/meeting_tick_commands.h"
#include "commands/notes_commands.h"
#include "commands/recording_commands.h"
#include "commands/recording_side_commands.h"
#include "commands/session_commands.h"
#include "commands/speaker_commands.h"
#include "commands/transcript_commands.h"
#include "integrations/tray.h"
#include "session/app_state.h"
#include "main/dispatcher.h"
#include "shell/shell.h"

namespace qv::main {

void add_command_bodies(Dispatcher& dispatcher, std::vector<commands::NamedBody> bodies) {
    for (auto& named : bodies) {
        [[maybe_unused]] const bool known = dispatcher.set_text_body(
            named.name, [body = std::move(named.body)](const CallContext& call, const Args& args) {
                return body(commands::CommandCall{.window = call.window, .args = args.raw()});
            });
        assert(known && "a body names a command of the table");
    }
}

void register_command_bodies(Dispatcher& dispatcher, AppState& state, shell::Shell& shell) {
    add_command_bodies(dispatcher, commands::account_command_bodies(state.db));
    add_command_bodies(dispatcher, commands::llm_command_bodies(state));
    add_command_bodies(dispatcher, commands::meeting_pass_command_bodies(state));
    add_command_bodies(dispatcher,
                       commands::meeting_alert_command_bodies(
                           state.db, {.events = &state.events(),
                                      .refresh_tray = integrations::tray::tray_refresher(&shell.tray())}));
    add_command_bodies(dispatcher, commands::meeting_sync_command_bodies(
                                       {.db = &state.db, .events = &state.events(), .runtime = &state.runtime()}));
    add_command_bodies(dispatcher, commands::llm_config_command_bodies(state.llm_host));
    add_command_bodies(dispatcher, commands::speaker_command_bodies(state));
    add_command_bodies(dispatcher, commands::meeting_tick_command_bodies(state));
    add_command_bodies(dispatcher, commands::recording_side_command_bodies(state, shell));
    add_command_bodies(dispatcher, commands::live_meeting_command_bodies(state));
    add_command_bodies(dispatcher, commands::recording_command_bodies(state));
    add_command_bodies(dispatcher, commands::transcript_command_bodies(state));
    add_command_bodies(dispatcher, commands::session_command_bodies(state));
    add_command_bodies(dispatcher, commands::notes_command_bodies(state.db, state.app_data_dir));
}

}  // namespace qv::main
