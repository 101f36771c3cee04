// Questions put to the user during a meeting: list_pending_user_questions,
// answer_user_question and dismiss_user_question, thin over the memory store's questions
// (memory/user_question.h), which also send "user_question:answered" and
// "user_question:dismissed" to every window after the change is stored.
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

Result<Json> list_pending_user_questions(db::Database& db, const Args& args);   // oldest first
// "Question not found: <id>" (not found, and no event) for an id of no question.
Result<Json> answer_user_question(session::AppState& state, const Args& args);
Result<Json> dismiss_user_question(session::AppState& state, const Args& args);

}  // namespace qv::commands
