/*
 * Files changes the assistant wants to make as tasks that wait for the user, and lists those still
 * waiting. Filing first turns the description and the action into their readable form, then
 * searches the waiting tasks for the same action and adds a task when there is none, all in one
 * transaction. The action and its context are stored as JSON text, and the `origin` in the context
 * is what later tells the assistant's tasks from others. Nothing here carries out an action.
 */
#include "agent/tool_proposals.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/agent_tasks.h"
#include "db/database.h"

namespace qv::agent {
namespace {

using nlohmann::json;

// Lower lists first among tasks of one status: a proposal waits on the user, so it ranks above
// the research a chat queues (3).
constexpr std::int32_t kProposalPriority = 1;
// Stored in the task's context as its `activity_status`.
constexpr std::string_view kWaitingLabel = "waiting for your approval";

// Absent text, text that does not parse and JSON that is no object all become {}, so one damaged
// task neither stops a search of the others nor needs a check at the call sites.
json proposals_object(const std::optional<std::string>& text) {
    if (!text) return json::object();
    auto parsed = parse_json(*text);
    return parsed && parsed->is_object() ? std::move(*parsed) : json::object();
}

// A missing key and a value of another type both read as "".
std::string proposals_text(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A task whose context cannot be read has no origin and therefore does not count as the
// assistant's.
bool proposals_is_assistant(const json& context) { return proposals_text(context, "origin") == kAssistantOrigin; }

// What the user approves is what they read, in the text and in the action alike: the model's words
// without the direction controls that would show them in another order (an address read right to
// left), and every character that draws as nothing written out (tag characters can spell a stored
// fact into a search that looks like "acme corp news"), so what is sent is the bytes shown.
json proposals_readable(const json& value) {
    // Strings are rewritten at any depth, while numbers, booleans and null pass through as they
    // are. Iterating an object yields its values, so the keys stay untouched.
    if (value.is_string()) return shown_as_sent(value.get_ref<const std::string&>());
    if (!value.is_structured()) return value;
    json out = value;
    for (auto& item : out) item = proposals_readable(item);
    return out;
}

}  // namespace

// "pay \n\n  Bob" becomes 'pay Bob', and a text of nothing but white space becomes ''.
std::string proposal_quote(std::string_view text) {
    constexpr std::size_t kQuoteChars = 120;
    std::string line;
    for (auto word : split_unicode_whitespace(text)) {
        if (!line.empty()) line += ' ';
        line += word;
    }
    // Measured after the white space is joined, in characters: 120 stay whole, 121 lose the last
    // one and gain "…". A space left at the cut is trimmed, so the mark follows a word directly.
    const bool cut = utf8_length(line) > kQuoteChars;
    return fmt::format("'{}{}'", trim_end(take_utf8_chars(line, kQuoteChars)), cut ? "…" : "");
}

// Answers the id of a task already waiting or of a new one; the caller cannot tell which from the
// result.
Result<std::string> file_proposal_task(db::Database& db, std::string_view tool, std::string_view description_given,
                                       const json& action_given, const ProposalPlace& place) {
    const std::string description = shown_as_sent(description_given);
    // Converted before the comparison below, because the stored actions are in this form as well;
    // comparing the raw action would miss its own earlier copy.
    const json action = proposals_readable(action_given);
    // Counted on the text as given, since the converted description has these characters written
    // out already. The number goes to the log line alone.
    const std::size_t hidden = count_drawn_as_nothing(description_given);
    // Search and insert share one transaction that is immediate from its start, so two parallel
    // calls with the same action cannot both find nothing and file it twice.
    return db.transaction(
        [&]() -> Result<std::string> {
            auto waiting = db::get_tasks_needing_approval(db);
            if (!waiting) return std::unexpected(waiting.error());
            std::string id;
            for (const auto& task : *waiting) {
                // Parsed values are compared, so key order and spacing do not matter. The same
                // action in a task of another origin is no match, and a new description for a
                // waiting action leaves the first one in place.
                if (proposals_is_assistant(proposals_object(task.context)) &&
                    proposals_object(task.user_action) == action) {
                    id = task.id;
                    break;
                }
            }
            if (id.empty()) {
                json context = {{"activity_status", kWaitingLabel},
                                {"origin", kAssistantOrigin},
                                {"tool", tool}};
                // Places that are not given leave their key out instead of storing null.
                if (place.session_id) context["session_id"] = *place.session_id;
                if (place.entity) context["entity"] = *place.entity;
                if (place.prep_id) context["prep_id"] = *place.prep_id;
                // dump() throws on a string that is not UTF-8, so tool name, place and action must
                // all be valid by now.
                auto added = db::add_agent_task(db, {.task_type = std::string(db::kUserReviewTask),
                                                     .description = std::string(description),
                                                     .priority = kProposalPriority,
                                                     .prep_id = place.prep_id,
                                                     .context = context.dump(),
                                                     .user_action = action.dump()});
                if (!added) return std::unexpected(added.error());
                id = std::move(*added);
                log("[agent-tool] {} filed for the user's approval as task {}{}", tool, id,
                    hidden == 0 ? std::string()
                                : fmt::format(" ({} characters that draw as nothing written out)", hidden));
            }
            return id;
        },
        db::TxMode::Immediate);
}

// The model reads the same answer whether the task is new or was waiting already, so asking again
// gains it nothing.
ToolResult file_proposal(db::Database& db, std::string_view tool, std::string_view description,
                         const json& action, const ProposalPlace& place) {
    auto id = file_proposal_task(db, tool, description, action, place);
    if (!id) return std::unexpected(id.error());
    return fmt::format(
        "Waiting for the user: this change needs their approval and nothing has changed yet. It is filed as "
        "task {}: {}. Tell the user it waits for their Approve beside the chat or in Activity.",
        *id, description);
}

std::string waiting_request_answer(std::string_view task_id, std::string_view what) {
    return fmt::format(
        "Waiting for the user: nothing was sent. The request is filed as task {}: {}. Tell the user it waits for "
        "their Approve beside the chat or in Activity.",
        task_id, what);
}

// Reads the tasks afresh on each call, so a decided proposal drops out as soon as the database no
// longer lists it as waiting.
Result<json> pending_assistant_proposals(db::Database& db) {
    auto waiting = db::get_tasks_needing_approval(db);
    if (!waiting) return std::unexpected(waiting.error());
    // Points into `*waiting`, which must stay alive and unchanged until the output is built.
    std::vector<const db::AgentTask*> mine;
    for (const auto& task : *waiting)
        if (proposals_is_assistant(proposals_object(task.context))) mine.push_back(&task);
    // Stable, so proposals with the same creation time keep the order the database gave them.
    std::stable_sort(mine.begin(), mine.end(),
                     [](const db::AgentTask* a, const db::AgentTask* b) { return a->created_at > b->created_at; });
    json out = json::array();
    for (const auto* task : mine) {
        const json context = proposals_object(task->context);
        out.push_back({{"created_at", task->created_at},
                       {"description", shown_as_sent(task->description)},
                       {"id", task->id},
                       {"tool", proposals_text(context, "tool")}});
    }
    return out;
}

}  // namespace qv::agent
