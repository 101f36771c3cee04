// A prep's briefing text cut by section: a section runs from a heading line ("▸ ", "# ", "## "
// or "### " after trimming; four or more "#" make no heading) to the next heading line.
//
//   auto kept = remove_briefing_sections(briefing, "next steps");   // every matching section
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::meeting {

// The heading text of a heading line, without its leading blanks, "▸" and "#"; none for a line
// that is no heading.
std::optional<std::string_view> briefing_heading(std::string_view line);

// The briefing without every section whose heading contains `title` or is contained in it (any
// case). Lines are kept as they stood, joined with "\n". `title` must not be blank: it would
// match every heading.
std::string remove_briefing_sections(std::string_view briefing, std::string_view title);

}  // namespace qv::meeting
