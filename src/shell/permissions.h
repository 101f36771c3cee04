// Which of the shell's own commands ("plugin:<area>|<command>") each window may call. The
// table is fixed at build time: 111 commands granted to the five window labels of the program
// and to nothing else. The app's own commands (plain snake_case names) are not subject to it.
// Thread rule: read-only; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qv::shell {

inline constexpr std::string_view kShellCommandPrefix = "plugin:";

bool is_shell_command(std::string_view command);

// The labels the grant covers.
std::span<const std::string_view> granted_window_labels();

// The full names of the granted commands, in table order.
std::span<const std::string_view> granted_shell_commands();

// True when `command` (a full "plugin:..." name) is granted to the window `label`.
bool shell_command_allowed(std::string_view command, std::string_view label);

// The refusal text for a command the table does not grant to the calling window.
std::string acl_refusal(std::string_view command);

}  // namespace qv::shell
