/*
 * Passes the page's requests on to the research library and wraps what comes back as JSON.
 * idle_app gathers what a cycle needs from the application state, and run_idle_cycle starts one
 * with it. The pause and resume commands take neither state nor database; the preference pair
 * works through the database.
 */
#include "commands/research_commands.h"

#include <nlohmann/json.hpp>

#include "research/research_control.h"
#include "session/app_state.h"

namespace qv::commands {

research::IdleApp idle_app(session::AppState& state) {
    // The recording flag is read afresh at each call, so a recording begun after the record was
    // built is still seen.
    return {.app_data_dir = state.app_data_dir,
            .engine = state.llm_engine,
            .events = &state.events(),
            .runtime = &state.runtime(),
            .is_recording = [&state] { return state.is_recording.get(); }};
}

Result<Json> run_idle_cycle(const research::IdleApp& app, const Args&) { return Json(research::start_idle_cycle(app)); }

Result<Json> pause_background_research(const Args& args) {
    research::pause_background_research(args.opt_text("reason"), args.opt_uint64("ttlMs"));
    return Json();
}

Result<Json> resume_background_research(const Args& args) {
    research::resume_background_research(args.opt_text("reason"));
    return Json();
}

Result<Json> set_research_preference(db::Database& db, const Args& args) {
    if (auto stored = research::set_research_preference(db, args.text("entity"), args.text("preference")); !stored)
        return std::unexpected(stored.error());
    return Json();
}

Result<Json> get_research_preference(db::Database& db, const Args& args) {
    return Json(research::research_preference(db, args.text("entity")));
}

}  // namespace qv::commands
