// Changes the assistant may not make on the model's word alone, and requests it may not send out
// on it (a page read, a search, a quote: web_tools.h). A tool that would delete, merge,
// archive or overwrite what the user made files the change as a task awaiting the user's
// decision (a "user_review" task whose stored action review_actions.h runs on approval) and
// tells the model that it waits: a transcript line or a page the model read can ask for a
// delete, and only the user's own Approve, beside the chat or in Activity, carries one out.
//
//   return file_proposal(call.db, "delete_fact", "Delete the fact acme corp.revenue = '$3M'",
//                        {{"action", "delete_fact"}, {"entity", "acme_corp"}, {"attribute", "revenue"}},
//                        {.entity = "acme_corp"});
//
// The task's context marks it {"origin": "assistant", "tool": <tool>} (with the meeting or the
// entity it concerns, which group it in Activity). The same action filed again while the first
// waits answers the waiting task instead of a second one.
//
// Thread rule: the caller's Database on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_exec.h"
#include "core/error.h"

namespace qv::db {
class Database;
}

namespace qv::agent {

// The `origin` of the tasks this files.
inline constexpr std::string_view kAssistantOrigin = "assistant";

// Where Activity groups the proposal: under its meeting, its entity or its prep.
struct ProposalPlace {
    std::optional<std::string> session_id;
    std::optional<std::string> entity;
    std::optional<std::string> prep_id;
};

// Files `action` (an object naming its "action") for the user's approval; the id of the task that
// waits for it.
Result<std::string> file_proposal_task(db::Database& db, std::string_view tool, std::string_view description,
                                       const nlohmann::json& action, const ProposalPlace& place = {});
// The same, answering the model what waits and under which task id.
ToolResult file_proposal(db::Database& db, std::string_view tool, std::string_view description,
                         const nlohmann::json& action, const ProposalPlace& place = {});

// The start of a text, as a proposal quotes it: on one line (every run of white space or line
// breaks one space), at most 120 characters with "…" after a cut, in single quotes. The model's
// own words in a proposal are quoted this way, so a line it wrote cannot pass for the user's.
std::string proposal_quote(std::string_view text);

// What the model reads for a request out of the machine that waits (`what`: "a read of <url>"):
// nothing was sent.
std::string waiting_request_answer(std::string_view task_id, std::string_view what);

// The assistant's proposals that wait for the user, newest first, each
// {"created_at", "description", "id", "tool"}.
Result<nlohmann::json> pending_assistant_proposals(db::Database& db);

}  // namespace qv::agent
