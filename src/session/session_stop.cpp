#include "session/session_stop.h"

namespace qv::session {

Status stop_session(AppState&) {
    return fail("session recording is not available in this build");
}

}  // namespace qv::session
