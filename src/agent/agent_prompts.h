// The persona texts the agent loop builds its system prompt from: the general prompt (every
// mode but Note), the rules appended in Prep mode, and the note agent's prompt. Pure.
#pragma once

#include <string_view>

namespace qv::agent {

std::string_view general_prompt();
// Starts with two line breaks and ends with one: it is appended to the general prompt as is.
std::string_view prep_rules();
std::string_view note_prompt();

}  // namespace qv::agent
