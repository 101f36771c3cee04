/*
 * Carries out the user's decision on tasks that wait for approval, and closes open questions that
 * new knowledge has answered. An approval reads the JSON action stored with the task: web and
 * quote requests go through approve_outbound, which holds no transaction while it sends, and the
 * rest run in run_action within the transaction that also completes the task. A dismissal skips
 * the task and drops a background job held for it. The model's own approve and dismiss tools
 * change nothing and leave the decision to the user.
 */
#include "agent/review_actions.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "agent/background_requests.h"
#include "agent/knowledge_tools.h"
#include "agent/market_quote.h"
#include "agent/meeting_tools.h"
#include "agent/prep_tools.h"
#include "agent/tool_args.h"
#include "agent/web_tools.h"
#include "core/json_parse.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/agent_tasks.h"
#include "db/commitments.h"
#include "db/database.h"
#include "db/preps.h"
#include "db/sessions.h"
#include "db/streams.h"
#include "memory/fact_store.h"

namespace qv::agent {
namespace {

using nlohmann::json;

// The task's stored action; a missing or unreadable one is an empty object.
json stored_action(const std::optional<std::string>& user_action) {
    // An empty object has no "action" member, so run_action falls through to its last line and the
    // approval is simply noted.
    if (!user_action) return json::object();
    auto parsed = parse_json(*user_action);
    return parsed && parsed->is_object() ? std::move(*parsed) : json::object();
}

// JSON without a text "action" counts as no stored action; the SQL in
// auto_resolve_reviews_for_entity must keep to the same rule.
bool has_stored_action(const std::optional<std::string>& user_action) {
    return arg_opt_text(stored_action(user_action), "action").has_value();
}

// The strings of an array member, in order; other elements are skipped.
std::vector<std::string> string_items(const json& action, std::string_view key) {
    std::vector<std::string> out;
    auto it = action.find(key);
    if (it == action.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Without a recording in progress nothing is refused. Otherwise only the meeting being recorded is
// protected.
Status refuse_recording(std::optional<std::string_view> recording, std::string_view session_id) {
    if (recording && *recording == session_id) return failf("Session is being recorded: {}", session_id);
    return {};
}

// Runs one stored action; its text is the task's result. Failures leave the task waiting.
Result<std::string> run_action(db::Database& db, const json& action, std::string_view description,
                               std::optional<std::string_view> recording) {
    // A returned text is a success and completes the task, even one like "Missing commitment ID";
    // only an error keeps the task waiting. The kinds and members read below must match what the
    // proposals store.
    std::string kind = arg_text(action, "action");
    if (kind == "update_fact") {
        std::string entity = arg_text(action, "entity");
        std::string attribute = arg_text(action, "attribute");
        std::string value = arg_text(action, "value");
        // Unlocked: the user approved a proposal, not typed the value; a locked fact stays.
        auto written =
            memory::LocalFactStore(db).upsert(entity, attribute, value, false, "user_approved", std::nullopt);
        if (!written) return std::unexpected(written.error());
        // A locked fact is reported through the returned text and not as an error, so it is turned
        // into a failure here. Otherwise the task would be completed with a fact that never
        // changed.
        if (written->starts_with(memory::kLockedPrefix)) return fail(*written);
        return fmt::format("Updated {}.{} = {}", entity, attribute, value);
    }
    if (kind == "archive_prep") {
        std::string prep_id = arg_text(action, "prep_id");
        if (auto st = db::update_meeting_prep_field(db, prep_id, "status", "archived"); !st)
            return std::unexpected(st.error());
        return fmt::format("Archived prep {}", prep_id);
    }
    if (kind == "create_stream") {
        std::string name = arg_text(action, "name");
        if (name.empty()) name = "New Stream";
        auto id = db::create_stream(db, name, std::nullopt, std::nullopt);
        if (!id) return std::unexpected(id.error());
        // A meeting that cannot be added is logged and the others still go in; only a failure to
        // create the stream fails the action.
        for (const auto& sid : string_items(action, "session_ids"))
            log_if_failed(db::add_session_to_stream(db, sid, *id), "[agent-tool] Adding a meeting to the new stream");
        auto it = action.find("session_ids");
        std::size_t n = it != action.end() && it->is_array() ? it->size() : 0;
        return fmt::format("Created stream '{}' with {} meetings", name, n);
    }
    if (kind == "merge_streams") {
        std::string keep = arg_text(action, "keep_id");
        std::string merge = arg_text(action, "merge_id");
        if (keep.empty() || merge.empty()) return std::string("Missing stream IDs for merge");
        if (auto st = merge_streams(db, keep, merge); !st) return std::unexpected(st.error());
        return std::string("Merged streams — all meetings and knowledge consolidated");
    }
    if (kind == "delete_session") {
        std::string sid = arg_text(action, "session_id");
        // Refused before the delete, so a meeting cannot vanish while it is still being recorded;
        // the task goes on waiting and can be approved later.
        if (auto st = refuse_recording(recording, sid); !st) return std::unexpected(st.error());
        if (auto st = db::delete_session(db, sid); !st) return std::unexpected(st.error());
        return fmt::format("Deleted session {}", sid);
    }
    if (kind == "merge_sessions") {
        auto ids = string_items(action, "remove_ids");
        // All ids are checked before the first delete, so one meeting still being recorded refuses
        // the whole merge.
        for (const auto& sid : ids)
            if (auto st = refuse_recording(recording, sid); !st) return std::unexpected(st.error());
        // A meeting already gone is what the merge wanted anyway.
        for (const auto& sid : ids)
            log_if_failed(db::delete_session(db, sid), "[agent-tool] Deleting a merged meeting");
        return std::string("Sessions merged.");
    }
    if (kind == "move_to_stream") {
        auto sid = arg_opt_text(action, "session_id");
        std::string target = arg_text(action, "target_stream_id");
        if (!sid || target.empty()) return std::string("Missing session or stream ID");
        if (auto st = db::add_session_to_stream(db, *sid, target); !st) return std::unexpected(st.error());
        return std::string("Moved meeting to the correct stream");
    }
    if (kind == "resolve_commitment") {
        std::string id = arg_text(action, "commitment_id");
        if (id.empty()) return std::string("Missing commitment ID");
        if (auto done = resolve_commitment_now(db, id); !done) return done;
        return fmt::format("Resolved commitment {}", id);
    }
    // What a background job would send out; it sends it itself, later (background_requests.h).
    if (kind == kBackgroundRequestsAction) return hand_back_approved(db, action);
    // The assistant's proposals (tool_proposals.h).
    if (kind == "delete_fact") return delete_fact_now(db, arg_text(action, "entity"), arg_text(action, "attribute"));
    if (kind == "merge_entities") return merge_entities_now(db, arg_text(action, "source"), arg_text(action, "target"));
    if (kind == "archive_session") {
        return archive_meeting_now(db, arg_text(action, "session_id"),
                                   arg_opt_text(action, "reason").value_or("user requested"));
    }
    if (kind == "update_note") return update_note_now(db, arg_text(action, "note_id"), arg_text(action, "text"));
    if (kind == "update_briefing_section" || kind == "remove_briefing_section") {
        // Left unset for a removal, which is how edit_briefing_section_now tells the two apart.
        // The section is looked up again in the current briefing, so the approval fails if it has
        // gone since the proposal.
        std::optional<std::string> replacement;
        if (kind == "update_briefing_section") replacement = arg_text(action, "new_content");
        return edit_briefing_section_now(db, arg_text(action, "prep_id"), arg_text(action, "section_title"),
                                         replacement);
    }
    if (kind == "rename_speaker") {
        auto index = arg_int32(action, "speaker_index");
        if (!index) return fail("speaker_index must be an integer");
        return rename_speaker_now(db, arg_text(action, "session_id"), *index, arg_text(action, "new_name"));
    }
    if (kind == "edit_segment") {
        auto it = action.find("segment_id");
        auto sequence = arg_int32(action, "sequence_number");
        // The segment id is read as a 64-bit integer, unlike the sequence number, which must fit
        // in 32 bits. If either is missing or not an integer, nothing is edited and the task stays
        // open.
        if (it == action.end() || !it->is_number_integer() || !sequence)
            return fail("segment_id and sequence_number must be integers");
        return edit_segment_now(db, arg_text(action, "session_id"), it->get<std::int64_t>(), *sequence,
                                arg_text(action, "new_text"));
    }
    // Reached by plain questions without a stored action and by kinds not handled above: nothing
    // is run, and the approval itself becomes the result.
    return fmt::format("Approved: {}", description);
}

struct ReviewTask {
    std::string description;
    std::optional<std::string> user_action;
    std::string status;
};

constexpr std::string_view kNotAwaiting = "Task is not awaiting approval: {}";

// The approved requests out of the machine, each sending exactly what its proposal showed.
Result<std::string> send_approved(db::Database& db, const json& action) {
    // Called only for the kinds is_outbound accepts, so the last line can take whatever is left as
    // a market quote. A new kind has to be added to both functions, or it would be sent as a
    // quote.
    const std::string kind = arg_text(action, "action");
    if (kind == "read_page") return read_approved_page(db, arg_text(action, "url"));
    if (kind == "web_search") return search_approved_query(db, arg_text(action, "query"));
    return quote_approved_symbol(db, arg_text(action, "symbol"));
}

bool is_outbound(const json& action) {
    const std::string kind = arg_text(action, "action");
    return kind == "read_page" || kind == "web_search" || kind == "market_quote";
}

// A request goes out for as long as the other side takes, which no transaction may wait for: the
// task is taken first (so a second approval finds it taken), and put back when the request fails.
Result<std::string> approve_outbound(db::Database& db, std::string_view task_id, const json& action) {
    // The status in the WHERE clause makes this update the lock: of two approvals at once, the
    // first changes one row and goes on, and the second changes none and is told that the task is
    // not waiting.
    auto taken = db.execute("UPDATE agent_tasks SET status = 'in_progress', started_at = datetime('now') "
                            "WHERE id = ?1 AND status = 'needs_approval'",
                            {task_id});
    if (!taken) return std::unexpected(taken.error());
    if (*taken == 0) return fail(fmt::format(fmt::runtime(kNotAwaiting), task_id), ErrorKind::InvalidArgument);
    auto text = send_approved(db, action);
    if (!text) {
        // Put back only while still in progress, so a status set by someone else during the
        // request is not overwritten. The request's own error is returned, and a failure to put
        // the task back is only logged.
        log_if_failed(db.execute("UPDATE agent_tasks SET status = 'needs_approval' WHERE id = ?1 AND status = "
                                 "'in_progress'",
                                 {task_id}),
                      "[agent-tool] Putting a failed request back for approval");
        return text;
    }
    if (auto done = db::complete_task(db, task_id, *text, 0); !done) return std::unexpected(done.error());
    return text;
}

Result<std::string> approve(db::Database& db, std::string_view task_id, std::optional<std::string_view> recording) {
    // A first look outside the transaction, just to choose the path. If it fails or finds no row
    // or no action, the transaction below reads the task again and reports the problem. The outer
    // optional says whether there is a row, the inner one whether its column holds text.
    auto peek = db.query_one("SELECT user_action FROM agent_tasks WHERE id = ?1", {task_id}, [](const db::Statement& r) {
        return r.get<std::optional<std::string>>(0).value_or(std::nullopt);
    });
    if (peek && *peek) {
        const json action = stored_action(**peek);
        if (is_outbound(action)) return approve_outbound(db, task_id, action);
    }
    // One immediate transaction: two approvals of one task cannot both run its action, and a
    // failed action or completion undoes whatever the action had written.
    return db.transaction(
        [&]() -> Result<std::string> {
            auto row =
                db.query_one("SELECT description, user_action, status FROM agent_tasks WHERE id = ?1", {task_id},
                             [](const db::Statement& r) {
                                 return ReviewTask{
                                     r.text(0), r.get<std::optional<std::string>>(1).value_or(std::nullopt), r.text(2)};
                             });
            if (!row) return failf("Task not found: {}", row.error().message());
            if (!*row)
                return fail(fmt::format("Task not found: {}", db::query_returned_no_rows().message()),
                            ErrorKind::NotFound);
            const ReviewTask& task = **row;
            // Checked on the row read inside the transaction, so a task completed or dismissed
            // since the first look is not run again.
            if (task.status != "needs_approval") return fail(fmt::format(fmt::runtime(kNotAwaiting), task_id), ErrorKind::InvalidArgument);
            auto result = run_action(db, stored_action(task.user_action), task.description, recording);
            if (!result) return result;
            // Completed in the same transaction as the action, so a change is never stored while
            // its task still waits, which would let it be approved and run twice.
            if (auto done = db::complete_task(db, task_id, *result, 0); !done) return std::unexpected(done.error());
            return result;
        },
        db::TxMode::Immediate);
}

}  // namespace

Result<std::string> execute_review_action(db::Database& db, std::string_view task_id, bool approve_it,
                                          std::optional<std::string_view> recording_session_id) {
    if (approve_it) return approve(db, task_id, recording_session_id);
    return db.transaction(
        [&]() -> Result<std::string> {
            // The skip and the dropping of a held job share this transaction, so an error from
            // either undoes both.
            if (auto st = db::skip_task(db, task_id, "user dismissed"); !st) return std::unexpected(st.error());
            // A held background job goes with the requests it waited to send.
            auto stored = db.query_one("SELECT user_action FROM agent_tasks WHERE id = ?1", {task_id},
                                       [](const db::Statement& r) {
                                           return r.get<std::optional<std::string>>(0).value_or(std::nullopt);
                                       });
            if (!stored) return std::unexpected(stored.error());
            if (*stored) {
                const json action = stored_action(**stored);
                // Other stored actions need no cleanup when dismissed: they have not run, and the
                // skipped task is no longer open for approval.
                if (arg_text(action, "action") == kBackgroundRequestsAction)
                    if (auto st = drop_held_job(db, action); !st) return std::unexpected(st.error());
            }
            return std::string("Dismissed.");
        },
        db::TxMode::Immediate);
}

void auto_resolve_reviews_for_entity(db::Database& db, std::string_view entity) {
    // A blank name would be found in nearly every description and close questions that have
    // nothing to do with it.
    if (trim(entity).empty()) return;
    std::string display = display_key(entity);
    auto tasks = db::get_tasks_needing_approval(db);
    // The CASE applies has_stored_action's rule in SQL. It tests json_valid first because SQLite's
    // json_type raises an error on malformed JSON, and CASE stops at the first branch that holds.
    // escape_like together with ESCAPE makes "%" and "_" in a name match only themselves.
    if (!tasks) {
        // The list could not be read: close the matching plain questions in one statement.
        log_if_failed(db.execute("UPDATE agent_tasks SET status = 'done', result = ?2, completed_at = datetime('now') "
                                 "WHERE status = 'needs_approval' AND task_type = 'user_review' "
                                 "AND (description LIKE ?1 ESCAPE '\\' OR description LIKE ?3 ESCAPE '\\') "
                                 "AND CASE WHEN user_action IS NULL OR NOT json_valid(user_action) THEN 1 "
                                 "WHEN json_type(user_action, '$.action') = 'text' THEN 0 ELSE 1 END",
                                 {fmt::format("%{}%", escape_like(display)),
                                  fmt::format("Resolved — user provided context about '{}'", display),
                                  fmt::format("%{}%", escape_like(entity))}),
                      "[agent-tool] Resolving review questions");
        return;
    }
    // Both forms of the name are tried, since a description may use either. Everything is lowered
    // first, so "acme" finds "Who signs at Acme?".
    std::string by_display = to_lower_utf8(display);
    std::string by_key = to_lower_utf8(entity);
    std::string result = fmt::format("Resolved — new knowledge about '{}' addresses this question", display);
    for (const auto& task : *tasks) {
        // A stored change waits for the user's own decision, whatever is learned meanwhile.
        if (has_stored_action(task.user_action)) continue;
        std::string description = to_lower_utf8(task.description);
        if (description.find(by_display) == std::string::npos && description.find(by_key) == std::string::npos)
            continue;
        // A failure is logged and the loop goes on, so one task that cannot be closed does not
        // hold up the others.
        log_if_failed(db::complete_task(db, task.id, result, 0), "[agent-tool] Resolving a review question");
    }
}

Status merge_streams(db::Database& db, std::string_view keep_id, std::string_view merge_id) {
    // Merging a stream into itself would move nothing and then delete the very stream that was to
    // be kept.
    if (keep_id == merge_id) return fail("Cannot merge a stream into itself");
    return db.transaction(
        [&]() -> Status {
            auto scope = db.current_local_scope();
            if (!scope) return std::unexpected(scope.error());
            // Both streams must exist before a row moves; otherwise sessions, preps and facts
            // could end up pointing at a stream that is not there.
            for (auto id : {keep_id, merge_id}) {
                auto exists = db::stream_exists(db, id);
                if (!exists) return std::unexpected(exists.error());
                if (!*exists) return fail(fmt::format("Stream not found: {}", id), ErrorKind::NotFound);
            }
            // Both statements take their parameters in the same order and touch only rows of the
            // current local scope, so they can share one call.
            for (auto sql : {"UPDATE sessions SET stream_id = ?1 WHERE stream_id = ?2 AND local_scope = ?3",
                             "UPDATE meeting_prep SET stream_id = ?1 WHERE stream_id = ?2 AND local_scope = ?3"}) {
                if (auto r = db.execute(sql, {keep_id, merge_id, *scope}); !r) return std::unexpected(r.error());
            }
            // Facts are shared by every account; their stream follows wherever it goes.
            if (auto r = db.execute("UPDATE facts SET stream_id = ?1 WHERE stream_id = ?2", {keep_id, merge_id}); !r)
                return std::unexpected(r.error());
            // Deleted last, once the rows above point to the kept stream. An error in any step
            // undoes the moves as well.
            return db::delete_stream(db, merge_id);
        },
        db::TxMode::Immediate);
}

namespace tools {
namespace {

// Answers the model without touching the task or looking up the id, so a model cannot approve a
// change that it proposed itself. The real decision comes through execute_review_action.
ToolResult leave_for_user(const ToolCall& call) {
    std::string id = arg_text(call.args, "task_id");
    if (id.empty()) return fail("task_id is required");
    return fmt::format("Left for the user: task {} waits for their decision in the activity view.", id);
}

}  // namespace

ToolResult approve_review(const ToolCall& call) { return leave_for_user(call); }
ToolResult dismiss_review(const ToolCall& call) { return leave_for_user(call); }

}  // namespace tools
}  // namespace qv::agent
