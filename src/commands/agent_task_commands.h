// The activity view and the user's answers to background tasks: get_agent_activity,
// get_older_activity, list_assistant_proposals, respond_to_task, approve_task, dismiss_task and dismiss_entity_tasks,
// thin over the agent's task view and task responses (agent/task_activity.h,
// agent/task_response.h) and its review actions. Only approve_task carries out an action a
// task stores: the model's own review tools merely leave the task for the user.
#pragma once

#include "commands/command_body.h"
#include "commands/model_access.h"

namespace qv::commands {

Result<Json> get_agent_activity(db::Database& db, const Args& args);
Result<Json> get_older_activity(db::Database& db, const Args& args);
// The assistant's changes that wait for the user's approval, newest first (the chat shows them
// with Approve / Dismiss, which are approve_task and dismiss_task).
Result<Json> list_assistant_proposals(db::Database& db, const Args& args);
// Takes the user-priority claim ("respond_to_task") for its model step: it is the user's own
// answer, which must not be refused because they chatted a moment before.
Result<Json> respond_to_task(const ModelServices& model, const Args& args);
// The review action's text; the meeting being recorded is never deleted by an approval.
Result<Json> approve_task(session::AppState& state, const Args& args);
Result<Json> dismiss_task(db::Database& db, const Args& args);
Result<Json> dismiss_entity_tasks(db::Database& db, const Args& args);

}  // namespace qv::commands
