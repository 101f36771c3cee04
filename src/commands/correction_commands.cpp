/*
 * Packs parts of the application state into the record the background correction works with, then
 * runs it for one session and passes on its count or its error.
 */
#include "commands/correction_commands.h"

#include <nlohmann/json.hpp>

#include "session/app_state.h"

namespace qv::commands {

meeting::CorrectionApp background_correction_app(session::AppState& state) {
    // Readiness is a callback and not a stored bool, so an engine that becomes ready after the
    // record is built is still seen.
    return {
        .db = &state.db,
        .cursors = &state.correction_cursors,
        .events = &state.events(),
        .model_ready = [&state] { return state.llm_engine.is_ready(); },
        .ask = [&state](std::string_view system, std::string_view user) {
            return state.llm_engine.simple_chat(system, user, 1000, 0.1f);
        },
    };
}

Result<Json> run_background_correction(const meeting::CorrectionApp& app, const Args& args) {
    auto count = meeting::run_background_correction(app, args.text("sessionId"));
    if (!count) return std::unexpected(count.error());
    return Json(*count);
}

}  // namespace qv::commands
