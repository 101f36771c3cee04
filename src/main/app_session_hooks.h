// The steps of a recording session that the program fills in (session/session_hooks.h): the
// user's label for speaker 0, the prep's title and its link at the start, the attribution trace,
// the token-level steps of live rows, and what the end of a recording hands over. The seams of
// the record (engine load, helpers folder, in-process microphone, clock, the loop's extra speaker
// stage and its stop path) stay empty: empty is the real thing there.
//
// A step whose owner is not in this build stays empty and stands in kUnbuiltSessionHooks with
// the line a session writes when it reaches it. The hooks test holds every other step to being
// set, so a step nobody installs cannot pass unnoticed.
#pragma once

#include <array>
#include <string_view>

#include "session/session_hooks.h"

namespace qv::main {

session::SessionHooks app_session_hooks();

struct UnbuiltHook {
    std::string_view hook;       // its path in the record, e.g. "stop.final_repass"
    std::string_view log_line;   // what a session writes when it reaches the empty step
};

inline constexpr std::array<UnbuiltHook, 0> kUnbuiltSessionHooks{};

}  // namespace qv::main
