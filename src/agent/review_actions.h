// Review actions: carrying out, or dropping, a change background work proposed and the user
// decides on. Such a task waits in `agent_tasks` with status "needs_approval" and a stored action
// in `user_action`, a JSON object whose "action" picks the change:
//
//   {"action": "update_fact", "entity", "attribute", "value"}    written unlocked as "user_approved"
//   {"action": "archive_prep", "prep_id"}
//   {"action": "create_stream", "name", "session_ids": [...]}    name defaults to "New Stream"
//   {"action": "merge_streams", "keep_id", "merge_id"}
//   {"action": "delete_session", "session_id"}
//   {"action": "merge_sessions", "remove_ids": [...]}            the listed meetings are deleted
//   {"action": "move_to_stream", "session_id", "target_stream_id"}
//   {"action": "resolve_commitment", "commitment_id"}
// and the changes the assistant asks for (tool_proposals.h):
//   {"action": "delete_fact", "entity", "attribute"}             exactly that entity and attribute
//   {"action": "merge_entities", "source", "target"}
//   {"action": "archive_session", "session_id", "reason"}
//   {"action": "update_note", "note_id", "text"}                 a meeting note or the notes document
//   {"action": "rename_speaker", "session_id", "speaker_index", "new_name"}   through the label arbiter
//   {"action": "edit_segment", "session_id", "segment_id", "sequence_number", "new_text"}
//   {"action": "update_briefing_section", "prep_id", "section_title", "new_content"}
//   {"action": "remove_briefing_section", "prep_id", "section_title"}
//   {"action": "read_page", "url"}                                read outside any transaction
//   {"action": "update_fact", ...} as above, for a value the user wrote that the model would change
//   anything else, or no action                                  nothing runs: "Approved: <description>"
//
//   auto text = agent::execute_review_action(db, task_id, true, recording_id);   // the user's approval
//
// Only the user's own decision (the activity commands) runs an action. The model's review tools
// merely leave the task for the user: a page the model read must never get a stored delete
// approved.
//
// Status: needs_approval --approve--> done (the action ran; the whole approval is one
// transaction, so a failed action leaves the task waiting and nothing half done);
// any --dismiss--> skipped (repeatable; a background job it held is skipped too);
// needs_approval --auto-resolution--> done.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/tool_exec.h"
#include "core/error.h"

namespace qv::db {
class Database;
}

namespace qv::agent {

// Approve: runs the stored action of a task awaiting approval and marks it done with the
// action's text, which it returns. Dismiss: marks the task skipped ("Dismissed."). The meeting
// being recorded (`recording_session_id`, none when nothing records) is never deleted; the
// caller keeps that id current for the length of the call.
Result<std::string> execute_review_action(db::Database& db, std::string_view task_id, bool approve,
                                          std::optional<std::string_view> recording_session_id);

// Closes the review questions that new knowledge about `entity` answers: tasks awaiting
// approval without a stored action whose description names the entity (underscores or spaces,
// any case). Nothing for an empty entity; failures are logged, never returned.
void auto_resolve_reviews_for_entity(db::Database& db, std::string_view entity);

// Moves the meetings, preps and facts of stream `merge_id` into `keep_id` and deletes it, all in
// one transaction. Both streams must exist in the active scope and differ.
Status merge_streams(db::Database& db, std::string_view keep_id, std::string_view merge_id);

namespace tools {
// The model's approval or dismissal: checks the id and leaves the task for the user.
ToolResult approve_review(const ToolCall& call);
ToolResult dismiss_review(const ToolCall& call);
}  // namespace tools

}  // namespace qv::agent
