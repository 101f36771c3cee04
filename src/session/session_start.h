// Session start: the one operation that turns the program from idle into recording. It admits
// one start at a time, decides which session row the recording belongs to (a new one, a
// resumed open one, or a continuation of an ended one), resets the per-session state, makes
// sure a whisper engine is loaded, and starts the session's workers in order: the capture
// thread, the "diarization" thread (when its models are installed), the audio loop and the
// capture watchdog (plus the model server warm-up on the runtime). It never waits for them; it
// returns the session id.
//
// A start that finds the meeting it names recording (or any meeting recording, for a new
// meeting's start) joins it and changes nothing of it: not its microphone's mute, not its title;
// its prep is linked when the meeting has none. A start while another session records under a
// different id first checks what it names (the meeting it resumes or continues), then ends that
// session as End does; one that cannot begin ends nothing. A start that fails once the recording
// flags are set clears them again and drops the senders it stored; a failure before that leaves
// what earlier steps did (a row written, state reset).
//
// Thread rule: any thread; it blocks the caller while a first engine load runs, and while a stop
// runs (a stop and a start are one at a time: AppState::session_turn).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace qv::transcription {
class ModelManager;
}

namespace qv::session {

struct AppState;

struct SessionStartRequest {
    std::optional<std::string> title;           // a new row's title, as given (also empty)
    std::optional<std::string> device_id;       // the microphone to use
    std::optional<std::string> prep_id;         // a meeting prep to link
    std::optional<bool> mic_muted;              // absent: muted
    std::optional<std::string> existing_session_id;   // resume this open row
    std::optional<std::string> continued_from;        // continue this ended row
};

// The error texts the page shows: "Session start already in progress", "Invalid session id:
// <id>", "Failed to create continuation: …", "Failed to load session: …", "Session <id> not
// found", "Session is already ended; continue it instead", "Failed to create session: …",
// "Failed to load transcription engine: …", "No approved whisper model available. Install
// large-v3-turbo or distil-large-v3.5.", "Failed to spawn <name> thread: …" (capture,
// diarization, audio loop, capture watchdog).
Result<std::string> start_session(AppState& state, SessionStartRequest request);

// The page's start: a new session whose start the control folder requested and the core made
// already (the page's start came late) is adopted, not ended and replaced; every other start
// is start_session's.
Result<std::string> start_page_session(AppState& state, SessionStartRequest request);

// The whisper model file for a first engine load: the approved `override_model` (the start-up's
// QUORVANE_WHISPER_MODEL) when it is installed; without it, the stored `active_model` setting
// when it names an installed approved model; else the best approved model found.
Result<std::filesystem::path> choose_whisper_model(const transcription::ModelManager& models,
                                                   const std::optional<std::string>& override_model,
                                                   const std::optional<std::string>& active_model);

// False while a recording's audio is not reaching the disk (its last chunk failed to save).
bool recording_audio_saved(AppState& state);

}  // namespace qv::session
