// The table of the app's own commands: every name the page may call, the arguments each takes
// from the page (camelCase keys with their JSON kinds), how it runs, and its body once it is
// built. One row per command, fixed at build time; the dispatcher routes by exact,
// case-sensitive name and nothing else. A row without a body answers "Command not implemented
// yet: <name>".
// Thread rule: read-only; safe from any thread.
#pragma once

#include <span>
#include <string_view>

#include "commands/command_services.h"

namespace qv::main {

using commands::ArgSpec;
using commands::ArgType;

struct CommandSpec {
    std::string_view name;
    int subsystem;                  // 7, 15, 18, 21, 23, or 2 for the update relaunch
    std::span<const ArgSpec> args;
    commands::BodyBinder body = nullptr;   // null: not built yet
    bool synchronous = false;       // answered on the thread that delivered the call
    bool main_window_only = false;  // refused for every window but "main"
    // Reads files from outside (an import, a document's text) for as long as the file makes it:
    // runs on the runtime's file pool, so such calls never hold the threads of the others.
    bool file_work = false;
    // Decoded by the notes' own rules (commands/notes_args.h) instead of check_args: any payload,
    // keys in row order, their texts.
    bool notes_args = false;
};

std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

}  // namespace qv::main
