/*
 * Builds the session's shared state and keeps the rules for using it from several threads. The
 * constructor wires the storage, audio, speaker and model members together and substitutes
 * defaults for a missing event sink or runtime. Pausing updates both a flag and the recorded-time
 * arithmetic, which leaves paused spans out of the elapsed seconds. A start holds a guard over the
 * start-in-progress flag for its whole duration, and the release of an idle transcription engine
 * checks that same flag before it empties the slot.
 */
#include "session/app_state.h"

#include <algorithm>
#include <thread>

#include "core/clock.h"
#include "core/events.h"
#include "core/runtime.h"
#include "diarization/identity/wave11/wave11_diarizer.h"
#include "llm/llm_priority.h"
#include "memory/user_profile.h"
#include "session/final_repass_runs.h"

namespace qv::session {
namespace {

class AppStateNoEvents final : public EventSink {
public:
    void deliver(std::string_view, std::string_view) override {}
};

// Built on first use and shared by every state that was given no sink, so event pointers need no
// null check.
EventSink& app_state_no_events() {
    static AppStateNoEvents sink;
    return sink;
}

}  // namespace

// Members keep pointers to db and vad, and the keeps_audio callback captures this, so the object
// must stay at one address for its lifetime. parts.app_data_dir is read by several initializers
// and therefore isn't moved.
AppState::AppState(Parts parts)
    : db(std::move(parts.db)),
      model_manager(parts.app_data_dir),
      models_dir(model_manager.models_dir()),
      llm_models_dir(std::move(parts.llm_models_dir)),
      vad(std::move(parts.vad)),
      forced_aligner(std::move(parts.forced_aligner)),
      audio_buffer_manager(transcription::AudioBufferManager(
          parts.app_data_dir,
          {.keeps_audio = [this](const std::string& id) { return recording_still_needed(db, id); }})),
      app_data_dir(parts.app_data_dir),
      speaker_identity({.db = &db,
                        .events = parts.events ? parts.events : &app_state_no_events(),
                        .vad = &vad,
                        .app_data_dir = parts.app_data_dir,
                        .switches = parts.switches.identity,
                        .plda_normalizer = std::move(parts.plda_normalizer)}),
      switches(parts.switches),
      hooks(std::move(parts.hooks)),
      events_(parts.events ? parts.events : &app_state_no_events()),
      runtime_(parts.runtime ? parts.runtime : &Runtime::global()) {
    if (switches.prov_buffer) provisional_buffer.set(transcription::ProvisionalBuffer{});
    llm_host.engine = llm_engine;
    llm_host.models.models_dir = llm_models_dir;
    llm_host.events = events_;
    // The process-wide flag, so the host never reaches back into this state.
    llm_host.is_recording = [] { return llm::llm_priority::RECORDING_ACTIVE.load(std::memory_order_acquire); };
}

AppState::~AppState() = default;

void RecordedTime::pause(std::chrono::steady_clock::time_point now) {
    // A second pause keeps the first moment, so the time between the two still counts as paused.
    if (started && !paused_since) paused_since = now;
}

void RecordedTime::resume(std::chrono::steady_clock::time_point now) {
    if (!paused_since) return;
    paused += now - *paused_since;
    paused_since.reset();
}

std::int64_t RecordedTime::elapsed_seconds(std::chrono::steady_clock::time_point now) const {
    if (!started) return 0;
    // While paused, the clock stands at the pause. Started at 0 s, paused at 10 and resumed at 25,
    // it gives 10 when asked at 20, and 40 - 0 - 15 = 25 when asked at 40.
    const auto until = paused_since.value_or(now);
    const auto recorded = until - *started - paused;
    // Fractions of a second are dropped, and a now earlier than the start gives 0 instead of a
    // negative count.
    return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(recorded).count(), 0);
}

void set_recording_paused(AppState& state, bool paused) {
    const Clock& clock = state.hooks.clock ? *state.hooks.clock : SystemClock::instance();
    state.is_paused.set(paused);
    state.recorded_time.with([&](RecordedTime& t) { paused ? t.pause(clock.steady_now()) : t.resume(clock.steady_now()); });
}

std::string user_speaker_label(AppState& state) {
    // A name registered for speaker 0 wins; the profile is loaded from the database only without
    // one.
    if (auto name = state.speaker_registry.get(0)) return std::move(*name);
    return memory::UserProfile::load(state.db).display_label();
}

bool release_idle_transcription_engine(AppState& state) {
    // Decided under the engine's lock: a start takes that lock to load the engine after it has
    // raised its flag, and a stop uses the engine before it lowers its own, so neither can find
    // the slot emptied under it.
    return state.transcription_engine.with([&](std::optional<transcription::TranscriptionEngine>& engine) {
        // False also covers an empty slot; true means this call destroyed an engine.
        if (!engine || state.is_recording.get() || state.session_start_in_progress.get() ||
            state.session_stop_in_progress.load() || state.current_session_id.get())
            return false;
        engine.reset();
        return true;
    });
}

Result<SessionStartGuard> SessionStartGuard::acquire(AppState& state) {
    // Test and set happen in one with call, so two racing starts can't both find the flag down.
    const bool taken = state.session_start_in_progress.with([](bool& busy) {
        if (busy) return false;
        busy = true;
        return true;
    });
    if (!taken) return std::unexpected(Error("Session start already in progress"));
    return SessionStartGuard(state);
}

Result<SessionStartGuard> SessionStartGuard::acquire_waiting(AppState& state, std::chrono::milliseconds wait) {
    // Starts are seconds apart at most; a poll keeps the flag a plain slot that others read.
    constexpr auto kPoll = std::chrono::milliseconds(50);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto guard = acquire(state);
        // The attempt comes before the deadline check, so a zero wait still tries once. A wait of
        // 120 ms tries at about 0, 50, 100 and 150 ms, then returns the last error.
        if (guard || std::chrono::steady_clock::now() >= until) return guard;
        std::this_thread::sleep_for(kPoll);
    }
}

SessionStartGuard::~SessionStartGuard() {
    // A guard whose state_ is null leaves the flag alone.
    if (state_) state_->session_start_in_progress.set(false);
}

}  // namespace qv::session
