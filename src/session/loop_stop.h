// The audio loop's own end when the recording goes on without it: its audio channel closed
// before End (its capture ended for good). After End the loop runs none of this: the audio is
// on disk and the whole decode after the meeting covers it (audio_loop.h).
//
//   draining  the audio still queued goes into the lanes as in a turn; ends when the channel
//             closes, 0.5 s after the last chunk (or the stop) or 10 s after the stop
//   flushing  with the whisper engine held: the system turn stream's tail goes to the stop-tail
//             rescue, else through the final flush; the microphone turn stream's tail and the
//             sliding windows are decoded once more; every final row is stored
//   ended     the loop lets go of its channels
// Without an engine nothing is flushed. The session's writer seals the buffer (audio_writer.h).
//
// Thread rule: the audio loop's thread. The drain sleeps without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "session/capture_thread.h"

namespace qv {
class Clock;
}

namespace qv::session {

struct AppState;
struct AudioLoopInputs;
struct IntakeState;
struct LiveLanes;
struct LoopContext;

inline constexpr std::chrono::milliseconds kStopDrainPoll{50};
inline constexpr std::chrono::milliseconds kStopDrainQuiet{500};
inline constexpr std::chrono::seconds kStopDrainCap{10};

// Waits between drain polls; false when the loop's owner ended it meanwhile.
using StopSleep = std::function<bool(std::chrono::milliseconds)>;

struct StopDrain {
    std::uint64_t taken = 0;
    bool disconnected = false;
};

StopDrain drain_on_stop(AppState& state, AudioReceiver& audio, LiveLanes& lanes, IntakeState& intake,
                        const Clock& clock, std::chrono::steady_clock::time_point stop_start, const StopSleep& sleep);

// "", "Speaker …", "Speaker_…", and (any case) na, n/a, none, null, empty, others, pending,
// unknown name nobody.
bool is_placeholder_speaker_label(std::string_view label);

void run_loop_stop_path(LoopContext& ctx, const Clock& clock, const StopSleep& sleep);
// The loop lets go of its channels, dropping what is still queued.
void release_loop_inputs(AudioLoopInputs& inputs);

}  // namespace qv::session
