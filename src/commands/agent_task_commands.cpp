/*
 * Page requests about background tasks are turned into calls on the agent's task functions, whose
 * results come back as JSON or as errors. The three answers to a single task first look it up by
 * id and stop there if that fails, before a model claim, a lock or a review action is involved.
 * Approving and dismissing share one review action, told apart by a flag.
 */
#include "commands/agent_task_commands.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "agent/review_actions.h"
#include "agent/task_activity.h"
#include "agent/task_response.h"
#include "agent/tool_proposals.h"
#include "llm/engine_start.h"
#include "session/app_state.h"

namespace qv::commands {
namespace {

// Clamps instead of casting straight away: 9223372036854775808 becomes 9223372036854775807, where
// a bare cast would hand the query a negative offset or limit.
std::int64_t sql_count(std::uint64_t n) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

// A text answer, or the error as it came.
Result<Json> text_answer(Result<std::string> r) {
    if (!r) return std::unexpected(r.error());
    return Json(std::move(*r));
}

}  // namespace

Result<Json> get_agent_activity(db::Database& db, const Args&) {
    auto snapshot = agent::activity_snapshot(db);
    if (!snapshot) return failf("Failed to load activity: {}", snapshot.error().message());
    return Json(std::move(*snapshot));
}

Result<Json> get_older_activity(db::Database& db, const Args& args) {
    auto page = agent::older_activity(db, sql_count(args.uint64("offset")), sql_count(args.uint64("limit")));
    if (!page) return std::unexpected(page.error());
    return Json(std::move(*page));
}

Result<Json> list_assistant_proposals(db::Database& db, const Args&) {
    auto waiting = agent::pending_assistant_proposals(db);
    if (!waiting) return failf("Failed to load proposals: {}", waiting.error().message());
    return Json(std::move(*waiting));
}

Result<Json> respond_to_task(const ModelServices& model, const Args& args) {
    // The look-up comes first: an unknown task costs no model request.
    auto task = agent::find_answered_task(model.db, args.text("taskId"));
    if (!task) return std::unexpected(task.error());
    // The claim is held in a local, so it lasts until the model's answer has been produced by the
    // return statement below.
    auto lane = claim_user_priority(model.llm, "respond_to_task");
    if (!lane) return std::unexpected(lane.error());
    return text_answer(agent::respond_to_task(model.db, model.llm.engine, *task, args.text("response")));
}

Result<Json> approve_task(session::AppState& state, const Args& args) {
    const auto& id = args.text("taskId");
    // The task found here serves only as an existence check; the review action is given the id.
    // The check is done before the session lock is taken, so an unknown id never waits for it.
    if (auto task = agent::find_answered_task(state.db, id); !task) return std::unexpected(task.error());
    // Held across the approval, so a recording cannot start on a meeting it deletes.
    return state.current_session_id.with([&](const std::optional<std::string>& recording) {
        // True approves, and the id of the meeting being recorded, if there is one, goes along so
        // the action can spare it.
        return text_answer(agent::execute_review_action(state.db, id, true, recording));
    });
}

Result<Json> dismiss_task(db::Database& db, const Args& args) {
    const auto& id = args.text("taskId");
    if (auto task = agent::find_answered_task(db, id); !task) return std::unexpected(task.error());
    // False dismisses. No recording id is passed and the session lock is not taken, unlike in
    // approve_task.
    return text_answer(agent::execute_review_action(db, id, false, std::nullopt));
}

Result<Json> dismiss_entity_tasks(db::Database& db, const Args& args) {
    return text_answer(agent::dismiss_entity_tasks(db, args.text("entity")));
}

}  // namespace qv::commands
