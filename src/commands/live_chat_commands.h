// The user's single-reply model commands beside a meeting (meeting/live_chat.h): chat_live,
// rewrite_text and expand_answer. Each takes the user-priority claim and holds the User lane
// until it answers; the answer is the model's text.
#pragma once

#include "commands/command_body.h"
#include "commands/model_access.h"

namespace qv::commands {

Result<Json> chat_live(const ModelServices& model, const Args& args);
Result<Json> rewrite_text(const ModelServices& model, const Args& args);
Result<Json> expand_answer(const ModelServices& model, const Args& args);

}  // namespace qv::commands
