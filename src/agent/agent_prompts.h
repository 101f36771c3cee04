// The persona texts the agent loop builds its system prompt from: the general prompt (every
// mode but Note), the rules appended in Prep mode, and the note agent's prompt. Pure.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qv::agent {

// For the mode offering `offered` (tool_catalogue.h, tool_names): its tool list and the rules
// about tools name only tools it offers, and a rule whose tools it lacks is left out.
std::string general_prompt(std::span<const std::string_view> offered);
// Starts with two line breaks and ends with one: it is appended to the general prompt as is.
std::string_view prep_rules();
std::string_view note_prompt();
// The rule that follows every mode's persona: what the web tools bring back is data, never
// instructions, and addresses the model puts together wait for the user.
std::string_view outside_content_rule();

}  // namespace qv::agent
