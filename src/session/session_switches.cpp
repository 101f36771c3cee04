/*
 * Builds the text telling whether a switch was given or is on by default.
 */
#include "session/session_switches.h"

#include <fmt/format.h>

namespace qv::session {

std::string switch_origin(std::string_view name, bool given) {
    return given ? fmt::format("{}=1", name) : fmt::format("on by default; {}=0 turns it off", name);
}

}  // namespace qv::session
