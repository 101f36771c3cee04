// The agent's tools over meeting preps and streams: creating a prep, reading and editing its
// briefing (the prep's `generated_notes`) section by section, queueing a full regeneration,
// reading the prep's uploaded documents within a token budget, and grouping meetings into
// streams. Each is a ToolHandler (tool_exec.h) named after its tool.
//
// A briefing is lines; a section runs from a header line (detect_briefing_header) to the line
// before the next one. The editors read and write the whole text, so of two writers at once
// the last wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/tool_exec.h"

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

namespace tools {

ToolResult create_prep(const ToolCall& call);
// Queues a "generate_notes" job for the idle worker; the briefing is not written yet.
ToolResult generate_briefing(const ToolCall& call);
ToolResult get_briefing(const ToolCall& call);
ToolResult add_to_briefing(const ToolCall& call);
// Replaces the first matching section, or appends the content after a blank line.
ToolResult update_briefing(const ToolCall& call);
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
