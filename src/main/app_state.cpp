/*
 * Builds the application state from its prepared parts and lets only one session start run at a
 * time, through a guard object that holds a shared flag.
 */
#include "main/app_state.h"

namespace qv::main {

// Members are initialised in the order of their declaration, not of this list; models_dir reads
// model_manager, so it must be declared after it. app_data_dir is copied, not moved, because
// several members need it.
AppState::AppState(Parts parts)
    : db(std::move(parts.db)),
      model_manager(parts.app_data_dir),
      models_dir(model_manager.models_dir()),
      llm_models_dir(std::move(parts.llm_models_dir)),
      vad(std::move(parts.vad)),
      forced_aligner(std::move(parts.forced_aligner)),
      plda_normalizer(std::move(parts.plda_normalizer)),
      audio_buffer_manager(transcription::AudioBufferManager(parts.app_data_dir)),
      app_data_dir(parts.app_data_dir),
      switches(parts.switches) {}

Result<SessionStartGuard> SessionStartGuard::acquire(AppState& state) {
    // The test and the set happen inside one with call; done separately, two starts could both
    // find the flag false.
    const bool taken = state.session_start_in_progress.with([](bool& busy) {
        if (busy) return false;
        busy = true;
        return true;
    });
    if (!taken) return std::unexpected(Error("Session start already in progress"));
    return SessionStartGuard(state);
}

SessionStartGuard::~SessionStartGuard() {
    // A guard with a null state_ owns nothing and must leave the flag alone, or it would release
    // another start's claim.
    if (state_) state_->session_start_in_progress.set(false);
}

}  // namespace qv::main
