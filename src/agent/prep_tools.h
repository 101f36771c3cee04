// The agent's tools over meeting preps and streams: creating a prep, reading and editing its
// briefing (the prep's `generated_notes`) section by section, queueing a full regeneration,
// reading the prep's uploaded documents within a token budget, and grouping meetings into
// streams. Each is a ToolHandler (tool_exec.h) named after its tool.
//
// A briefing is lines; a section runs from a header line (detect_briefing_header) to the line
// before the next one. Each edit reads and writes the whole text in one transaction.
//
// The briefing holds what the user wrote: the model adds a section at once, but replacing or
// removing one waits for the user's approval (a proposal, tool_proposals.h), whatever a page
// told the model. A prep chat's run (ToolContext::prep_id) changes its own prep's briefing only.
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

// The title of a briefing header line, trimmed: "▸ Title", "# Title" to "### Title", or a
// "**Title**" line of 5 to 64 bytes without ":". None for any other line (four or more "#"
// included). Surrounding white space is ignored.
std::optional<std::string> detect_briefing_header(std::string_view line);

// The briefing with the first section whose title contains `section_title` or is contained in
// it (any case) replaced by `replacement` (header included); later matches stay. With no
// replacement the section is removed. None when no section matched.
std::optional<std::string> replace_briefing_section(std::string_view briefing, std::string_view section_title,
                                                    std::optional<std::string_view> replacement);

// What the user's approval of a proposed section edit does: the section (matched as
// replace_briefing_section does, in the briefing as it is now) replaced by `replacement`, or
// removed without one. Fails when the section is no longer there.
Result<std::string> edit_briefing_section_now(db::Database& db, std::string_view prep_id,
                                              std::string_view section_title,
                                              std::optional<std::string_view> replacement);

namespace tools {

ToolResult create_prep(const ToolCall& call);
// Queues a "generate_notes" job for the idle worker; the briefing is not written yet.
ToolResult generate_briefing(const ToolCall& call);
ToolResult get_briefing(const ToolCall& call);
ToolResult add_to_briefing(const ToolCall& call);
// Files the replacement of the first matching section for approval, or appends the content
// after a blank line when none matches (fills an empty briefing).
ToolResult update_briefing(const ToolCall& call);
// Files the removal of the first matching section for approval.
ToolResult remove_from_briefing(const ToolCall& call);
// "summary": the document inventory; otherwise the documents packed within `budget_tokens`
// (24000 for "full", else 12000), the most relevant to `query` first.
ToolResult get_uploaded_documents(const ToolCall& call);
ToolResult create_stream(const ToolCall& call);
// Both put the meeting into the stream of that name (any case), creating it when none exists.
ToolResult add_to_stream(const ToolCall& call);
ToolResult move_meeting(const ToolCall& call);
ToolResult list_streams(const ToolCall& call);
// Files, for the user's approval, moving everything of one stream (found by name) into another
// and deleting it.
ToolResult merge_streams(const ToolCall& call);

}  // namespace tools
}  // namespace qv::agent
