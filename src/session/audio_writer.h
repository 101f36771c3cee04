// The session's audio writer: each lane's audio goes to the session's buffer on disk as it is
// captured, apart from the audio loop. The capture thread and the capture watchdog's pumps send
// their chunks here; this thread writes each one to the session's folder and then hands it on
// to the loop, which reads its input as before however long its decodes take. A kill at any
// moment loses only the audio still on its way here, a fraction of a second.
//
// What is decided as a chunk arrives, not when the loop takes it:
//   - a microphone chunk captured while muted is dropped: neither kept nor decoded;
//   - every chunk, muted or not, is the capture watchdog's sign of life;
//   - both lanes keep session time. When a lane starts (its capture began late) or the
//     microphone starts again after a stretch it did not hear (a mute, a capture restarted), its
//     first second is held until the chunks' arrival times tell when it was heard; the stretch
//     before goes to disk as a gap of silence, and every chunk carries its lane time on to the
//     loop (AudioMessage::at_s), the system lane's gap as silence too;
//   - a chunk that cannot be saved tells the page at once ("audio:saving"), and the first saved
//     again too; at the seal the meeting keeps the seconds the disk could not take;
//   - once a second, each lane's audio that waits for the live decode (kept here, not yet dealt
//     with by the loop: LaneProgress) is told to the page ("transcript:lag") from 12 s on, and
//     once more when it is back under.
//
//   writing --seal (End, a new start ending the meeting) or every sender gone-->
//     what is still queued or on its way (up to 0.5 s) written, the marker, ended
//   writing --stop request (the program's quit)--> the queue written, the marker, ended
//
// Thread rule: run on its own thread ("audio-writer"); LaneProgress from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "session/capture_thread.h"
#include "transcription/audio_buffer.h"

namespace qv::session {

struct AppState;

// From 12 s of audio waiting on a lane the page is told its live captions are behind.
inline constexpr double kLagToldS = 12.0;

// A lane's index in LaneProgress: AudioSource order (microphone, system).
inline constexpr std::size_t lane_index(AudioSource source) { return static_cast<std::size_t>(source); }

// How far each lane got, shared by the writer, the loop and the recording state.
struct LaneProgress {
    // The end of the lane's audio kept on disk, on the lane's timeline.
    std::array<std::atomic<double>, 2> kept_s{};
    // The end of what the live loop has dealt with on the lane: committed, heard, judged silent.
    std::array<std::atomic<double>, 2> heard_s{};
    // The loop skipped some of the lane's audio to catch up.
    std::array<std::atomic<bool>, 2> skipped{};
    // The disk does not keep up: the last chunk failed to save, or waited over a second to.
    std::atomic<bool> saving_behind{false};

    // Audio kept while the recording was paused, [from_s, to_s) on the lane's timeline (the writer).
    void note_paused(AudioSource source, double from_s, double to_s);
    // What of it the loop has not dealt with yet. A pause is no lag: the loop takes nothing while
    // it lasts, and its audio owes no live caption to anyone, so it is neither waited for nor
    // skipped as a backlog.
    double unheard_paused_s(AudioSource source) const;
    // Kept and not yet dealt with, less the unheard paused audio.
    double waiting_s(AudioSource source) const;

private:
    mutable std::mutex paused_mutex_;
    std::array<std::vector<std::pair<double, double>>, 2> paused_;
};

struct AudioWriterInputs {
    std::string session_id;
    std::chrono::steady_clock::time_point session_start;
    AudioReceiver capture;              // from the capture thread and the watchdog's pumps
    AudioSender loop;                   // on to the audio loop
    Receiver<std::monostate> seal;      // its sender is `writer_seal_tx`
    // A copy of the state's manager, begun on this session: this writer's alone.
    transcription::AudioBufferManager buffer;
    std::shared_ptr<LaneProgress> progress;
};

void run_audio_writer(AppState& state, AudioWriterInputs inputs, std::stop_token stop);

}  // namespace qv::session
