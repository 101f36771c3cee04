// The audio loop's own end: once recording stops (or its audio channel closes) the loop runs
// this once, beside the session stop (session_stop.h), which never waits for it.
//
//   draining  the audio still queued goes into the lanes as in a turn; ends when the channel
//             closes, 0.5 s after the last chunk (or the stop) or 10 s after the stop
//   completing  the session's buffered audio (both lanes) gets its completion marker
//   flushing  with the whisper engine held: the system turn stream's tail goes to the stop-tail
//             rescue, else through the final flush; the microphone turn stream's tail and the
//             sliding windows are decoded once more; every final row is stored
//   ended     the loop lets go of its channels
// Without an engine nothing is flushed; the audio is still marked complete.
//
// Thread rule: the audio loop's thread. The drain sleeps without a lock; the marker is written
// under the buffer's lock alone.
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
// The program's quit ends the loop wherever it is: the audio still queued goes to the disk and
// the buffer gets its marker, so the final re-pass (or its redo at the next start) has the whole
// meeting and need not wait for a marker that would never come. Nothing is decoded.
void seal_buffer_on_quit(LoopContext& ctx, const Clock& clock);

}  // namespace qv::session
