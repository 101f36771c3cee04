/*
 * Serves the page's integrations: switching sources on and off, syncing, importing calendars and
 * notes, and making backups. Many bodies follow one path: prepare the tables, obtain and check a
 * path where one is needed, call the integrations library, then convert its result to JSON. A path
 * named by the page must have been given to that window by the person, while a path from a chooser
 * opened here goes straight to the check of forbidden places. The bodies share the database, the
 * event sink and the model engine through the record built at the end.
 */
#include "commands/integration_commands.h"

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/fs.h"
#include "core/json_parse.h"
#include "core/user_files.h"
#include "db/state.h"
#include "integrations/backup.h"
#include "integrations/calendar_events.h"
#include "integrations/home.h"
#include "integrations/ics.h"
#include "integrations/local_scans.h"
#include "integrations/notes_import.h"
#include "integrations/store.h"
#include "integrations/sync_loop.h"
#include "session/app_state.h"
#include "shell/autostart.h"
#include "shell/desktop_settings.h"
#include "shell/path_chooser.h"

namespace qv::commands {
namespace {

namespace in = integrations;

// The profile key the background choice is saved under; renaming it would leave choices already
// saved unread.
constexpr std::string_view kBackgroundSyncKey = "integrations.background_sync_enabled";

// Run at the start of a body, so a failure ends the call before any other work. `seed` also puts
// in the default sources, for bodies that show a source or switch one on or off and need its row
// to be there.
Status integration_schema(db::Database& db, bool seed) {
    if (auto st = in::ensure_schema(db); !st) return st;
    return seed ? in::seed_default_sources(db) : Status();
}

// The payload is JSON text, so the id travels with its quotes: notes is sent as "notes". Without
// an event sink this does nothing.
void integration_emit(const IntegrationApp& app, std::string_view source_id) {
    if (app.events) app.events->emit("integrations:updated", dump_json(nlohmann::json(source_id)));
}

// Passes an import's error on unchanged, with its kind, so the HTTP status still follows from what
// the import reported.
Result<Json> integration_reply(Result<in::LocalImportResult> result) {
    if (!result) return std::unexpected(result.error());
    return Json(*result);
}

// The launch state is handed over as a question to ask, not as a value. A system without an
// autostart service answers false, so the null test must stay ahead of the call.
Result<in::BackgroundSyncStatus> integration_background(const IntegrationApp& app) {
    return in::background_status(*app.db, app.background,
                                 [&app] { return app.autostart && app.autostart->is_enabled(); });
}

Result<Json> integration_status(const IntegrationApp& app) {
    auto status = integration_background(app);
    if (!status) return std::unexpected(status.error());
    return Json(*status);
}

// No import reads the places no window may have read, whoever named the path (a path that cannot
// be read at all is left to the import, which says so in its own words).
Status integration_place(const db::Database& db, const std::filesystem::path& path) {
    auto ok = outside_path_allowed(path, db.path().parent_path(), "imported");
    if (!ok && ok.error().kind() == ErrorKind::Forbidden) return ok;
    return {};
}

// A path the page names is imported only when the person gave this window that file or folder.
Status integration_named_path(const db::Database& db, const Args& args, const std::string& path) {
    // Looked up under the calling window's label, the same label pick_file and
    // clipboard_file_paths remember a path under. The place check follows only for a path that
    // passes.
    if (auto taken = shell::take_chosen_paths(args.window(), {path}, "Import"); !taken) return taken;
    return integration_place(db, path);
}

// The chooser's path, then the import of it.
template <class Import>
Result<Json> integration_pick(const db::Database& db, in::ChooserMode mode, std::string_view prompt, Import import) {
    // No earlier choice is looked up here, because the path comes from the chooser and not from
    // the page. The import runs last, so it never sees a path that the chooser or the place check
    // turned down.
    auto path = in::choose_path(mode, prompt);
    if (!path) return std::unexpected(path.error());
    if (auto ok = integration_place(db, *path); !ok) return std::unexpected(ok.error());
    return integration_reply(import(std::filesystem::path(*path)));
}

}  // namespace

Result<Json> get_integrations_home(const IntegrationApp& app, const Args&) {
    // Seeded before the home is read, so that a first visit finds the default sources.
    if (auto st = integration_schema(*app.db, true); !st) return std::unexpected(st.error());
    auto status = integration_background(app);
    if (!status) return std::unexpected(status.error());
    // Only whether a settings entry exists is passed on; the entry itself is not sent to the page.
    const in::DesktopActions desktop{.online_accounts_settings = shell::online_accounts_settings().has_value()};
    auto home = in::integrations_home(*app.db, *status, desktop);
    if (!home) return std::unexpected(home.error());
    return Json(*home);
}

Result<Json> set_integration_enabled(const IntegrationApp& app, const Args& args) {
    const std::string& id = args.text("sourceId");
    const bool enabled = args.flag("enabled");
    if (auto st = integration_schema(*app.db, true); !st) return std::unexpected(st.error());
    // The switch is stored before the sync starts, so a source whose first sync fails stays
    // enabled and the page gets the sync's error.
    if (auto st = in::set_source_enabled(*app.db, id, enabled); !st) return std::unexpected(st.error());
    // The sync is handed the event sink itself, so this branch emits nothing; the disabling branch
    // below has no sync and must send the event.
    if (enabled) return integration_reply(in::sync_integration_now(app.events, *app.db, app.engine, id));
    integration_emit(app, id);
    return Json(in::LocalImportResult{.source_id = id,
                                      .message = "Integration disabled. Existing local data was left in place."});
}

Result<Json> sync_integration_now(const IntegrationApp& app, const Args& args) {
    return integration_reply(in::sync_integration_now(app.events, *app.db, app.engine, args.text("sourceId")));
}

Result<Json> disconnect_integration(const IntegrationApp& app, const Args& args) {
    const std::string& id = args.text("sourceId");
    if (auto st = integration_schema(*app.db, false); !st) return std::unexpected(st.error());
    if (auto st = in::disconnect_source(*app.db, id); !st) return std::unexpected(st.error());
    // Sent only after the store has accepted the change, so a page that reloads on the event reads
    // the new state.
    integration_emit(app, id);
    return Json();
}

Result<Json> run_due_integration_sync(const IntegrationApp& app, const Args&) {
    // The record's folder wins; the program's default folder is resolved only when that one is
    // empty. The sync takes this folder, not the open database.
    std::filesystem::path dir = app.app_data_dir;
    if (dir.empty()) {
        auto resolved = app_data_dir();
        if (!resolved) return failf("No app dir: {}", resolved.error().message());
        dir = std::move(*resolved);
    }
    auto synced = in::run_due_sync_for_app(app.events, dir, app.engine);
    if (!synced) return std::unexpected(synced.error());
    return Json(*synced);
}

Result<Json> get_background_sync_status(const IntegrationApp& app, const Args&) {
    if (auto st = integration_schema(*app.db, false); !st) return std::unexpected(st.error());
    return integration_status(app);
}

Result<Json> set_background_sync_enabled(const IntegrationApp& app, const Args& args) {
    const bool enabled = args.flag("enabled");
    if (auto st = integration_schema(*app.db, false); !st) return std::unexpected(st.error());
    // The choice is saved as the text true or false before launch at sign-in is touched, so it
    // remains saved when a later step answers an error.
    if (auto st = db::set_user_profile(*app.db, kBackgroundSyncKey, enabled ? "true" : "false"); !st)
        return std::unexpected(st.error());
    if (!app.autostart) return fail("Launch at sign-in is not available on this system");
    if (auto st = enabled ? app.autostart->enable() : app.autostart->disable(); !st) return std::unexpected(st.error());
    // The status is read again after both changes, so the answer shows what is now in force and
    // not merely what was asked for.
    return integration_status(app);
}

Result<Json> scan_macos_calendar(db::Database& db, const Args&) {
    if (auto st = integration_schema(db, false); !st) return std::unexpected(st.error());
    return integration_reply(in::scan_macos_calendar_data(db));
}

Result<Json> scan_macos_contacts(db::Database& db, const Args&) {
    if (auto st = integration_schema(db, false); !st) return std::unexpected(st.error());
    return integration_reply(in::scan_macos_contacts_data(db));
}

Result<Json> pick_and_import_ics(db::Database& db, const Args&) {
    if (auto st = integration_schema(db, false); !st) return std::unexpected(st.error());
    // The callback may hold the database by reference because integration_pick calls it before
    // returning and does not keep it.
    return integration_pick(db, in::ChooserMode::File, "Select an .ics calendar export",
                            [&db](const std::filesystem::path& path) {
                                return in::import_ics_path_data(db, path, db.path().parent_path());
                            });
}

Result<Json> import_ics_path(db::Database& db, const Args& args) {
    if (auto st = integration_schema(db, false); !st) return std::unexpected(st.error());
    // Checked before the import opens anything: the page supplies this text, so it counts only if
    // the person gave the same path to this window.
    if (auto ok = integration_named_path(db, args, args.text("path")); !ok) return std::unexpected(ok.error());
    return integration_reply(in::import_ics_path_data(db, args.text("path"), db.path().parent_path()));
}

Result<Json> pick_and_import_notes_folder(const IntegrationApp& app, const Args&) {
    if (auto st = integration_schema(*app.db, false); !st) return std::unexpected(st.error());
    // The chosen folder is connected through the same library call as in connect_notes_folder, but
    // this body neither seeds the sources nor sends an event.
    return integration_pick(*app.db, in::ChooserMode::Folder, "Select a notes export folder", [&app](const auto& path) {
        return in::connect_notes_folder_data(*app.db, &app.engine, path);
    });
}

Result<Json> pick_and_import_notes_file(const IntegrationApp& app, const Args&) {
    if (auto st = integration_schema(*app.db, false); !st) return std::unexpected(st.error());
    return integration_pick(*app.db, in::ChooserMode::File, "Select a note, document, or export file",
                            [&app](const auto& path) {
        return in::import_notes_path_inner(*app.db, &app.engine, path, false);
    });
}

Result<Json> connect_notes_folder(const IntegrationApp& app, const Args& args) {
    if (auto st = integration_schema(*app.db, true); !st) return std::unexpected(st.error());
    // A typed path, where no chooser could open; else the chooser's.
    std::filesystem::path folder;
    if (const auto typed = args.opt_text("path")) {
        // From here on the resolved folder is used, not the typed text, so the place check and the
        // import look at the same path.
        auto real = in::typed_notes_folder(*typed);
        if (!real) return std::unexpected(real.error());
        folder = std::move(*real);
    } else {
        auto chosen = in::choose_path(in::ChooserMode::Folder, "Choose a notes or documents folder");
        if (!chosen) return std::unexpected(chosen.error());
        folder = std::move(*chosen);
    }
    // Both ways of naming the folder meet here, so one check covers a typed folder and a chosen
    // one before anything is imported.
    if (auto ok = integration_place(*app.db, folder); !ok) return std::unexpected(ok.error());
    auto result = in::connect_notes_folder_data(*app.db, &app.engine, folder);
    if (!result) return std::unexpected(result.error());
    // The source id is known only from the result, so the event has to wait for the import to
    // succeed.
    integration_emit(app, result->source_id);
    return Json(*result);
}

Result<Json> import_notes_path(const IntegrationApp& app, const Args& args) {
    if (auto st = integration_schema(*app.db, false); !st) return std::unexpected(st.error());
    if (auto ok = integration_named_path(*app.db, args, args.text("path")); !ok) return std::unexpected(ok.error());
    return integration_reply(in::import_notes_path_inner(*app.db, &app.engine, args.text("path"), false));
}

Result<Json> export_local_backup(db::Database& db, const Args&) {
    if (auto st = integration_schema(db, false); !st) return std::unexpected(st.error());
    return integration_reply(in::export_local_backup_data(db));
}

Result<Json> import_ics_text(db::Database& db, const Args& args) {
    if (auto st = integration_schema(db, false); !st) return std::unexpected(st.error());
    return integration_reply(in::import_ics_text_data(db, args.text("text")));
}

Result<Json> download_local_backup(db::Database& db, const Args&) {
    if (auto st = integration_schema(db, false); !st) return std::unexpected(st.error());
    auto done = in::download_local_backup_data(db);
    if (!done) return std::unexpected(done.error());
    // Json keeps insertion order, so the result's own fields come first and file_name and content
    // follow them.
    Json out = Json(done->result);
    out["file_name"] = std::move(done->file_name);
    out["content"] = std::move(done->text);
    return out;
}

Result<Json> list_calendar_events(db::Database& db, const Args&) {
    if (auto st = integration_schema(db, false); !st) return std::unexpected(st.error());
    auto rows = in::list_calendar_events(db);
    if (!rows) return std::unexpected(rows.error());
    // Begun as an array so that a store without events answers [] and not null.
    Json out = Json::array();
    // An absent value becomes an explicit null, so each event has the same eight keys: one without
    // a location still carries "location": null. Both branches must be Json for the conditional to
    // compile.
    auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    for (const auto& e : *rows)
        out.push_back(Json{{"id", e.id},
                           {"source_id", e.source_id},
                           {"title", e.title},
                           {"start_at", e.start_at},
                           {"end_at", optional(e.end_at)},
                           {"calendar", optional(e.calendar)},
                           {"location", optional(e.location)},
                           {"all_day", e.all_day}});
    return out;
}

// The database and the event sink are held by address, so `state` must outlive the record, and so
// must `autostart`. A null `autostart` is allowed: the status then reports launch at sign-in as
// off, and set_background_sync_enabled answers an error.
IntegrationApp integration_app(session::AppState& state, const shell::Autostart* autostart, bool background) {
    return IntegrationApp{.db = &state.db,
                          .events = &state.events(),
                          .engine = state.llm_engine,
                          .app_data_dir = state.app_data_dir,
                          .autostart = autostart,
                          .background = background};
}

}  // namespace qv::commands
