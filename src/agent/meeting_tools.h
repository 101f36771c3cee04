// The agent's tools over recorded meetings: listing and comparing them, their notes and the
// meeting-notes document, speaker names and transcript text, commitments and the archive. Each
// is a ToolHandler (tool_exec.h) named after its tool.
//
// A change that names a row answers "... not found" when no row of the active scope matched,
// never a success for nothing; an index or sequence number the model gave must be a JSON
// integer, so "2" or 2.5 cannot rename the microphone lane or rewrite row 0.
//
// Resolving a commitment, replacing a note or the meeting-notes document, renaming a speaker,
// editing a transcript row and archiving a meeting change what the user has: those tools check
// what they name and file the change for the user's approval (tool_proposals.h); the *_now
// functions below carry it out when the user approves (review_actions.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/tool_exec.h"

namespace qv::agent::tools {

// The first `count` (default 10) of the 50 newest visible meetings, as indented JSON.
ToolResult list_meetings(const ToolCall& call);
// The meeting's insights, oldest first, as indented JSON.
ToolResult get_meeting_summary(const ToolCall& call);
// The insights of two meetings, one "[type] content" line each.
ToolResult compare_meetings(const ToolCall& call);
// By status; none, or "all", lists every commitment.
ToolResult get_commitments(const ToolCall& call);
// An action item of no meeting; owner "Unassigned" when none is given.
ToolResult create_commitment(const ToolCall& call);
ToolResult resolve_commitment(const ToolCall& call);
ToolResult add_note(const ToolCall& call);
ToolResult update_note(const ToolCall& call);
ToolResult get_meeting_notes(const ToolCall& call);
// Rewrites the meeting's note tagged "meeting-notes", or creates it tagged ["ai","meeting-notes"].
ToolResult update_meeting_notes(const ToolCall& call);
// Relabels every row of the speaker index through the label arbiter, as a model correction.
ToolResult rename_speaker(const ToolCall& call);
// Rewrites the text of the one row with that sequence number; several rows (both lanes, split
// pieces) make the number ambiguous and nothing is written.
ToolResult edit_transcript_segment(const ToolCall& call);
ToolResult archive_meeting(const ToolCall& call);
ToolResult list_archived_meetings(const ToolCall& call);
ToolResult unarchive_meeting(const ToolCall& call);

}  // namespace qv::agent::tools

namespace qv::agent {

// What an approved proposal of these tools does; each answers the text the task keeps, or
// "... not found" when nothing of the active scope matches any more.
Result<std::string> resolve_commitment_now(db::Database& db, std::string_view id);
Result<std::string> update_note_now(db::Database& db, std::string_view note_id, std::string_view text);
Result<std::string> rename_speaker_now(db::Database& db, std::string_view session_id, std::int32_t index,
                                       std::string_view name);
// The row is named by its id, fixed when the proposal was filed; `sequence` only names it.
Result<std::string> edit_segment_now(db::Database& db, std::string_view session_id, std::int64_t segment_id,
                                     std::int32_t sequence, std::string_view text);
Result<std::string> archive_meeting_now(db::Database& db, std::string_view session_id, std::string_view reason);

}  // namespace qv::agent
