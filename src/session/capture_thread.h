// The session's capture thread: the one place the two audio lanes meet. It runs the system
// audio helper (`loopgrab`) and the microphone (the `hushwell` helper, or the in-process
// capture when the helper is missing or fails), and forwards every chunk, tagged with its
// lane, into the session's audio channel for the audio loop. While the session runs it follows
// the microphone mute flag and the device override (read every 20th turn), replaces a
// microphone that goes away, and tells the page ("mic:unavailable") when none can be had.
//
//   start-up: microphone (unless muted), system audio, 500 ms liveness probe of the microphone
//   turn:     stop channel; every 20th: mute / override; one microphone chunk; one system chunk
//   end:      stop message or closed stop channel, closed audio channel, or no lane at start-up
//
// Microphone states: off (muted, failed, not started) / helper / in-process.
//   mute -> off; unmute, device change -> helper, else in-process, else off;
//   loss -> helper, else in-process, else off with "mic:unavailable" (off while muted).
//
// Thread rule: one capture thread per session; it reads `mic_muted` and the device override of
// the state, one lock at a time, and shares nothing else but the audio channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "audio/capture_chunk.h"
#include "audio/capture_watchdog.h"
#include "core/channel.h"

namespace qv {
class Clock;
}

namespace qv::session {

struct AppState;

// The lane of a chunk of audio or of a transcript row; rows store "microphone" or "system".
enum class AudioSource : std::uint8_t { Microphone, System };
std::string_view audio_source_name(AudioSource source);

struct AudioMessage {
    AudioSource source = AudioSource::System;
    audio::SampleChunk samples;
    // When capture handed the chunk on: the session's writer times a microphone that starts
    // again (after a mute) by it.
    std::chrono::steady_clock::time_point captured_at{};
    // The lane time of the chunk's first sample, as the writer placed it on disk; negative
    // until the writer has seen the chunk.
    double at_s = -1.0;
};
using AudioSender = Sender<AudioMessage>;
using AudioReceiver = Receiver<AudioMessage>;

struct CaptureThreadInputs {
    std::optional<std::string> device_id;   // the start request's microphone
    std::filesystem::path mic_helper;       // `hushwell` in the helpers folder
    std::filesystem::path system_helper;    // `loopgrab` in the helpers folder
    AudioSender audio;
    Receiver<std::monostate> stop;          // its sender is `capture_stop_tx`
};

// The thread's body; returns when it ends (see above) or when `stop` is requested.
void run_capture_thread(AppState& state, CaptureThreadInputs inputs, std::stop_token stop = {});

// Forwards chunks of one lane into the audio channel, stamped by `clock`; true (stop forwarding)
// once it is closed.
audio::ChunkSink forward_lane(AudioSender audio, AudioSource source, const Clock& clock);

// The session's side of the capture watchdog.
class AppHooks final : public audio::WatchdogHooks {
public:
    explicit AppHooks(AppState& state) : state_(state) {}
    std::optional<std::string> device_override() override;
    // Empties `capture_stop_tx`, so the capture thread ends at its next turn and releases its
    // helpers before the watchdog starts its own.
    void stop_existing_capture() override;
    bool mic_muted() override;
    EventSink& events() override;

private:
    AppState& state_;
};

}  // namespace qv::session
