// The integrations panel's commands: its home, each source's switch, "Sync now", the due pass
// the page asks for when the main window gains focus, the background-sync switch with launch at
// sign-in, the on-demand imports (calendar files, notes files and folders, the desktop scans)
// with their choosers, and the local backup. Every one ensures the integrations schema first;
// the results are the store's LocalImportResult, the home and the background-sync status.
#pragma once

#include <filesystem>

#include "commands/command_body.h"
#include "llm/shared_engine.h"

namespace qv {
class EventSink;
}
namespace qv::shell {
class Autostart;
}

namespace qv::commands {

// What the integration commands reach besides the database.
struct IntegrationApp {
    db::Database* db = nullptr;
    EventSink* events = nullptr;   // "integrations:updated"; nothing is emitted when null
    llm::SharedLlmEngine engine;   // the state's model slot
    std::filesystem::path app_data_dir;   // where the due pass opens its own database
    // Launch at sign-in; null when this system offers none (registering it then fails).
    const shell::Autostart* autostart = nullptr;
    bool background = false;   // the process was started with --background
};

// The integrations panel and background sync.
Result<Json> get_integrations_home(const IntegrationApp& app, const Args& args);
Result<Json> set_integration_enabled(const IntegrationApp& app, const Args& args);
Result<Json> sync_integration_now(const IntegrationApp& app, const Args& args);
Result<Json> disconnect_integration(const IntegrationApp& app, const Args& args);
// The number of sources the pass synced; 0 at once while another pass runs.
Result<Json> run_due_integration_sync(const IntegrationApp& app, const Args& args);
Result<Json> get_background_sync_status(const IntegrationApp& app, const Args& args);
Result<Json> set_background_sync_enabled(const IntegrationApp& app, const Args& args);

// Imports on demand and the backup.
Result<Json> scan_macos_calendar(db::Database& db, const Args& args);
Result<Json> scan_macos_contacts(db::Database& db, const Args& args);
Result<Json> pick_and_import_ics(db::Database& db, const Args& args);
Result<Json> import_ics_path(db::Database& db, const Args& args);
Result<Json> pick_and_import_notes_folder(const IntegrationApp& app, const Args& args);
Result<Json> pick_and_import_notes_file(const IntegrationApp& app, const Args& args);
Result<Json> connect_notes_folder(const IntegrationApp& app, const Args& args);
Result<Json> import_notes_path(const IntegrationApp& app, const Args& args);
Result<Json> export_local_backup(db::Database& db, const Args& args);
// What a browser without the desktop's chooser uses instead: the calendar file's text read by
// the page, and the backup handed over as a download (its LocalImportResult with "file_name"
// and "content"). connect_notes_folder takes a typed `path` the same way.
Result<Json> import_ics_text(db::Database& db, const Args& args);
Result<Json> download_local_backup(db::Database& db, const Args& args);
// The calendar's events that became no meeting prep (integrations/calendar_events.h).
Result<Json> list_calendar_events(db::Database& db, const Args& args);

// The program's record over the application state; the start-up adds launch at sign-in and how
// the process was started.
IntegrationApp integration_app(session::AppState& state, const shell::Autostart* autostart = nullptr,
                               bool background = false);

}  // namespace qv::commands
