// The table of the app's own commands: every name the page may call, the arguments each takes
// from the page (camelCase keys with their JSON types) and how it runs. Fixed at build time;
// the dispatcher routes by exact, case-sensitive name and nothing else.
// Thread rule: read-only; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace qv::main {

enum class ArgType {
    String,
    Bool,
    Int32,
    Int64,
    UInt64,
    Number,       // any JSON number
    StringList,   // array of strings
    Bytes,        // array of integers 0..255
    Json,         // any JSON value
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool optional = false;   // may be absent or null
};

struct CommandSpec {
    std::string_view name;
    int subsystem;                  // 7, 15, 18, 21, 23, or 2 for the update relaunch
    std::span<const ArgSpec> args;
    bool synchronous = false;       // answered on the thread that delivered the call
    bool main_window_only = false;  // refused for every window but "main"
    // Decoded by the notes' own rules (main/notes_args.h) instead of check_args: any payload,
    // keys in row order, their texts.
    bool notes_args = false;
};

std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

}  // namespace qv::main
