// The seam between the bridge (transport) and the program's command dispatcher: one call of an
// app command as the bridge delivers it, and the handler that takes it.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace qv::shell {

struct IpcCall {
    std::string command;     // exact name from the request path
    std::string args_json;   // the request body: a JSON object with camelCase keys ("{}" when empty)
    std::string window;      // label of the calling window, fixed by its token
};

// Answers a call once: the result as JSON text, or the error whose message the page receives
// unchanged (its kind picks the HTTP status).
using IpcReply = std::function<void(Result<std::string>)>;

class IpcHandler {
public:
    virtual ~IpcHandler() = default;
    // Returns false, without answering, for a command name it does not know; the bridge then
    // refuses the call itself. Otherwise it answers through `reply`, now or later, from any
    // thread.
    virtual bool dispatch(IpcCall call, IpcReply reply) = 0;
};

}  // namespace qv::shell
