// The argument decoding of the notes commands. Their rows carry `notes_args`, so the dispatcher
// hands the page's payload here instead of its own check: each key of the row is decoded in row
// order and the first that fails ends the call, before anything runs, with
//
//   invalid args `pinned` for command `set_note_page_pinned`: invalid type: string, expected a boolean
//
// The reason is "command <command> missing required key <key>" for a required key that is
// absent; "command <command> expected a value for key <key> but the IPC call used a bytes
// payload" (the row's first key) when the payload is not a JSON object; else what is wrong with
// the value: "invalid type: <found>, expected <kind>" ("string", "floating point", "null", ...;
// "a string", "a boolean", "i64", "u64") or "invalid value: integer `<n>`, expected <kind>" for
// an integer out of range. Null is an absent value for an optional key and for a required JSON
// value (which then reads null), a type error for any other required key.
//
// Thread rule: pure; safe from any thread.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commands/command_body.h"
#include "core/error.h"

namespace qv::commands {

Status check_notes_args(std::string_view command, std::span<const ArgSpec> specs, const nlohmann::json& payload);

}  // namespace qv::commands
