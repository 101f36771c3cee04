/*
 * Packs what the local extraction needs into a job and starts it on a named worker thread.
 */
#include "session/local_extraction.h"

#include <system_error>

#include "meeting/local_action_items.h"
#include "session/app_state.h"

namespace qv::session {

void spawn_local_extraction(AppState& state, std::string session_id) {
    meeting::LocalExtractionJob job{.session_id = std::move(session_id),
                                    .app_data_dir = state.app_data_dir,
                                    .slot = state.llm_engine.slot(),
                                    .events = &state.events()};
    try {
        // The closure owns the job, session id included, but the event sink is a plain pointer and
        // must outlive the worker.
        state.workers.spawn("action-items-local",
                            [job = std::move(job)](std::stop_token) { meeting::run_local_extraction(job); });
    } catch (const std::system_error&) {
        // No thread, no extraction: the stop goes on without it.
    }
}

}  // namespace qv::session
