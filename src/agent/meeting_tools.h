// The agent's tools over recorded meetings: listing and comparing them, their notes and the
// meeting-notes document, speaker names and transcript text, commitments and the archive. Each
// is a ToolHandler (tool_exec.h) named after its tool.
//
// A change that names a row answers "... not found" when no row of the active scope matched,
// never a success for nothing; an index or sequence number the model gave must be a JSON
// integer, so "2" or 2.5 cannot rename the microphone lane or rewrite row 0.
#pragma once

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
