#include "integrations/tray.h"

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/log_failure.h"
#include "core/runtime.h"
#include "db/database.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace qv::integrations::tray {
namespace {

using alerts::MeetingAlert;

class ShellTrayHost final : public TrayHost {
public:
    explicit ShellTrayHost(shell::Shell& shell) : shell_(shell) {}
    shell::Tray* tray() override { return &shell_.tray(); }
    void show_window(const std::string& label) override { shell_.show_window(label); }
    void focus_window(const std::string& label) override { shell_.focus_window(label); }
    void quit() override { shell_.quit(); }

private:
    shell::Shell& shell_;
};

shell::TrayMenu tray_menu_for(const std::optional<MeetingAlert>& meeting) {
    const bool has = meeting.has_value();
    return {
        {.id = "qel_status",
         .label = has ? fmt::format("Next: {} at {}", alerts::clipped(meeting->title), alerts::time_label(*meeting))
                      : "No meetings detected",
         .enabled = false},
        shell::TrayMenuEntry::separator(),
        {.id = "qel_start_current",
         .label = has ? fmt::format("Start recording: {}", alerts::clipped(meeting->title)) : "Start recording now"},
        {.id = "qel_open_brief", .label = "Open brief", .enabled = has},
        {.id = "qel_dismiss_alert", .label = "Dismiss alert", .enabled = has},
        shell::TrayMenuEntry::separator(),
        {.id = "qel_open", .label = "Open Qel"},
        {.id = "qel_quit", .label = "Quit Qel"},
    };
}

// The current meeting read from a Database of its own, as each click does; the Database stays
// open for what the click does next. No folder, no database or a failed read: no meeting.
struct TrayClickState {
    std::optional<db::Database> db;
    std::optional<MeetingAlert> meeting;
};

TrayClickState tray_click_state(const TrayApp& app) {
    TrayClickState out;
    if (app.app_data_dir.empty()) return out;
    auto opened = db::Database::open(app.app_data_dir);
    if (!opened) return out;
    out.db.emplace(std::move(*opened));
    auto meeting = alerts::current_meeting(*out.db, app.clock);
    if (meeting && *meeting) out.meeting = std::move(**meeting);
    return out;
}

void tray_start_recording(const TrayApp& app) {
    const auto meeting = tray_click_state(app).meeting;
    // Keys in alphabetical order, as every object the core builds at run time.
    const nlohmann::json request = {{"mic_muted", true},
                                    {"prep_id", meeting ? nlohmann::json(meeting->prep_id) : nlohmann::json(nullptr)},
                                    {"title", meeting ? meeting->title : std::string("New Meeting")}};
    if (app.events)
        app.events->emit("recording:start-now", request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // The page normally starts the recording on the event; this acts only when it did not.
    alerts::start_recording_from_background(app.runtime ? *app.runtime : Runtime::global(), app.background_start,
                                            request);
}

void tray_meeting_action(const TrayApp& app, std::string_view entry_id) {
    if (app.host) focus_main_window(*app.host);
    auto state = tray_click_state(app);
    if (!state.meeting) return;
    const MeetingAlert& meeting = *state.meeting;
    if (entry_id == "qel_dismiss_alert") {
        // The tray fails quietly: no message reaches the user from a click, only the log.
        log_if_failed(alerts::dismiss_alert(*state.db, meeting.prep_id, meeting.alert_kind),
                      fmt::format("[tray] Dismissing the alert of prep {}", meeting.prep_id));
        log_if_failed(refresh_tray(app.host ? app.host->tray() : nullptr, *state.db, app.clock), "[tray] Refreshing");
        return;
    }
    if (app.events) app.events->emit("meeting-alert:open-brief", alerts::meeting_alert_json(meeting));
}

}  // namespace

std::unique_ptr<TrayHost> shell_tray_host(shell::Shell& shell) { return std::make_unique<ShellTrayHost>(shell); }

shell::TrayMenu build_tray_menu(db::Database& db, const Clock* clock) {
    auto meeting = alerts::current_meeting(db, clock);
    return tray_menu_for(meeting ? *meeting : std::optional<MeetingAlert>());
}

Status setup_tray(TrayApp app, db::Database& db) {
    if (auto schema = alerts::ensure_schema(db); !schema) return schema;
    auto menu = build_tray_menu(db, app.clock);
    shell::Tray* facility = app.host ? app.host->tray() : nullptr;
    if (!facility) return fail("tray not available without a display", ErrorKind::Unavailable);
    return facility->create({.id = std::string(kTrayId),
                             .title = "Qel",
                             .tooltip = "Qel meetings",
                             .menu = std::move(menu),
                             .on_menu = [app = std::move(app)](const std::string& id) { handle_tray_menu(app, id); }});
}

Status refresh_tray(shell::Tray* tray, db::Database& db, const Clock* clock) {
    auto meeting = alerts::current_meeting(db, clock);
    auto menu = tray_menu_for(meeting ? *meeting : std::optional<MeetingAlert>());
    if (tray == nullptr || !tray->has(kTrayId)) return {};
    log_if_failed(tray->set_menu(kTrayId, std::move(menu)), "[tray] Setting the menu");
    if (!meeting) return std::unexpected(meeting.error());
    const std::string tooltip = *meeting ? fmt::format("{} at {}", (*meeting)->title, alerts::time_label(**meeting))
                                         : std::string("Qel meetings");
    log_if_failed(tray->set_tooltip(kTrayId, tooltip), "[tray] Setting the tooltip");
    log_if_failed(tray->set_title(kTrayId, "Qel"), "[tray] Setting the title");
    return {};
}

std::function<Status(db::Database&)> tray_refresher(shell::Tray* tray, const Clock* clock) {
    return [tray, clock](db::Database& db) { return refresh_tray(tray, db, clock); };
}

void handle_tray_menu(const TrayApp& app, std::string_view entry_id) {
    if (entry_id == "qel_open") {
        if (app.host) focus_main_window(*app.host);
    } else if (entry_id == "qel_quit") {
        if (app.host) app.host->quit();
    } else if (entry_id == "qel_start_current") {
        tray_start_recording(app);
    } else if (entry_id == "qel_open_brief" || entry_id == "qel_dismiss_alert") {
        tray_meeting_action(app, entry_id);
    }
}

void focus_main_window(TrayHost& host) {
    host.show_window("main");
    host.focus_window("main");
}

}  // namespace qv::integrations::tray
