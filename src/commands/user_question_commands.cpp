#include "commands/user_question_commands.h"

#include <nlohmann/json.hpp>

#include "db/state.h"
#include "memory/user_question.h"
#include "session/app_state.h"

namespace qv::commands {

Result<Json> list_pending_user_questions(db::Database& db, const Args& args) {
    auto rows = db::get_pending_user_questions(db, args.text("sessionId"));
    if (!rows) return std::unexpected(rows.error());
    Json out = Json::array();
    for (const auto& row : *rows) out.push_back(memory::from_row(row));
    return out;
}

Result<Json> answer_user_question(session::AppState& state, const Args& args) {
    if (auto done = memory::user_question::answer(state.events(), state.db, args.text("id"), args.value("answer")); !done)
        return std::unexpected(done.error());
    return Json();
}

Result<Json> dismiss_user_question(session::AppState& state, const Args& args) {
    if (auto done = memory::user_question::dismiss(state.events(), state.db, args.text("id")); !done)
        return std::unexpected(done.error());
    return Json();
}

}  // namespace qv::commands
