// The step of a recording session that a higher library owns and the program fills in
// (session/session_hooks.h): the push of a finished meeting to the workspace. The seams of the
// record (engine load, helpers folder, in-process microphone, clock, the loop's stages, the
// final re-pass) stay empty: empty is the program's own part there.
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
    std::string_view hook;       // its path in the record, e.g. "stop.meeting_sync"
    std::string_view log_line;   // what a session writes when it reaches the empty step
};

inline constexpr std::array<UnbuiltHook, 0> kUnbuiltSessionHooks{};

}  // namespace qv::main
