/*
 * Gathers what the command bodies need from the application state and the shell, and installs the
 * bodies with it. app_command_services builds the common set, and register_command_bodies lays the
 * values known only at start-up over it before handing the result to the dispatcher. Many records
 * hold pointers or references into the state and the shell.
 */
#include "main/command_bodies.h"

#include "commands/calendar_sign_in_commands.h"
#include "commands/chat_commands.h"
#include "commands/correction_commands.h"
#include "commands/device_commands.h"
#include "commands/integration_commands.h"
#include "commands/live_answer_commands.h"
#include "commands/meeting_tick_commands.h"
#include "commands/model_access.h"
#include "commands/notes_commands.h"
#include "commands/notes_qel_commands.h"
#include "commands/prep_commands.h"
#include "commands/research_commands.h"
#include "commands/update_commands.h"
#include "integrations/meeting_alerts.h"
#include "integrations/meeting_sync.h"
#include "integrations/tray.h"
#include "main/dispatcher.h"
#include "session/app_state.h"
#include "shell/shell.h"

namespace qv::main {

// add takes the long-lived objects themselves, while keep takes small records built on the spot.
// events(), runtime() and tray() are called here and their addresses stored, so these objects must
// exist by now and must not be replaced later.
commands::CommandServices app_command_services(AppState& state, shell::Shell& shell) {
    commands::CommandServices services;
    services.add(state)
        .add(state.db)
        .add(state.llm_host)
        .add(state.model_manager)
        .add(shell)
        .keep(commands::ModelServices{.db = state.db, .llm = state.llm_host})
        .keep(commands::PermissionProbes{})
        .keep(commands::ChatServices{
            .db = state.db, .llm = state.llm_host, .events = &state.events(), .app_data_dir = state.app_data_dir})
        .keep(commands::background_correction_app(state))
        .keep(commands::fast_answer_services(state))
        .keep(commands::meeting_tick_services(state))
        .keep(commands::idle_app(state))
        .keep(commands::prep_services(state))
        .keep(commands::NotesFiles{.db = state.db, .app_data_dir = state.app_data_dir})
        .keep(commands::NotesJobs{
            .db = state.db, .llm = state.llm_host, .runtime = &state.runtime(), .app_data_dir = state.app_data_dir})
        .keep(integrations::alerts::AlertApp{.events = &state.events(),
                                             .refresh_tray = integrations::tray::tray_refresher(&shell.tray())})
        .keep(integrations::meeting_sync::SyncApp{
            .db = &state.db, .events = &state.events(), .runtime = &state.runtime()})
        .keep(commands::app_update_services(state))
        .keep(commands::oauth_app(state, shell))
        .keep(commands::settings_opener())
        .keep(commands::integration_app(state));
    return services;
}

void register_command_bodies(Dispatcher& dispatcher, AppState& state, shell::Shell& shell,
                             const shell::Autostart* autostart, bool background) {
    auto services = app_command_services(state, shell);
    // The common set already has an integration_app made from the state alone; this one also
    // carries autostart and background. It must be kept before install, which receives the
    // finished set.
    services.keep(commands::integration_app(state, autostart, background));
    dispatcher.install(services);
}

}  // namespace qv::main
