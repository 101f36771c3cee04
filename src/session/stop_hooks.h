// What the end of a recording hands to other parts of the program: the push of the finished
// meeting to the workspace, which lives in a higher library and is installed by the start-up,
// and the final re-pass, whose seam a test may fill instead of the program's own. Filled before
// the state is shared; read-only afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "core/channel.h"

namespace qv::session {

struct AppState;

struct StopHooks {
    // Starts the push of the finished meeting to the workspace, not awaited. Empty: the stop
    // skips it and says so once.
    std::function<void(AppState&, const std::string& session_id)> meeting_sync;
    // A seam: one final re-pass in place of the worker and supervisor, run in its turn and over
    // when it returns, with the speaker-embedding model found (empty: none) and the session's
    // people-link sender as it was before the stop let go of it. Empty: the program's own
    // re-pass (final_repass_runs.h).
    std::function<void(AppState&, const std::string& session_id, const std::filesystem::path& embedding_model,
                       Sender<std::pair<std::int32_t, std::string>> people_links)>
        final_repass;
};

}  // namespace qv::session
