// The capture watchdog: guards one recording session against capture that never gets going.
// Every poll it compares the chunks the session loop has received with the time since the
// start (or since the last recovery); too few chunks and it tells the page
// ("capture:recovering"), ends the session's first capture, starts both helpers afresh and
// forwards their chunks itself. After `max_attempts` recoveries a check with too few chunks
// gives up ("capture:broken"). Capture that once delivered `min_chunks` is never touched again.
//
//   watching first capture --E >= first_detection_secs, C < min_chunks--> recovering
//   recovering --helpers restarted, clock and C reset--> watching after recovery (R + 1)
//   watching after recovery --E >= grace_secs, C < min_chunks--> recovering
//   R >= max_attempts and C < min_chunks --> broken (emit, kill own helpers) --> ended
//   any state --stop message, disconnected stop channel or stop request--> ended
//
// The session owns the returned thread; it ends the watchdog by dropping the stop channel's
// sender (the watchdog wakes at once) and then joins it. Thread rule: the hooks and the sinks are
// called from the watchdog's threads; the counters are shared atomics without ordering.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "audio/capture_chunk.h"
#include "core/channel.h"

namespace qv {
class Clock;
class EventSink;
}  // namespace qv

namespace qv::audio {

struct CaptureCounters {
    std::atomic<std::uint64_t> chunks_received{0};   // the audio loop adds one per chunk taken
    std::atomic<std::uint32_t> recoveries{0};        // only the watchdog changes it
};

struct WatchdogConfig {
    Receiver<std::monostate> stop;
    std::string session_id;
    std::filesystem::path system_helper;
    std::filesystem::path mic_helper;
    std::shared_ptr<CaptureCounters> counters;
    ChunkSink system_sink;
    ChunkSink mic_sink;
    std::uint64_t first_detection_secs = 60;
    std::uint64_t min_chunks = 5;
    std::uint64_t grace_secs = 30;
    std::uint64_t poll_secs = 5;
    std::uint32_t max_attempts = 2;
};

// What the session provides: its application state and the event emitter of the shell.
class WatchdogHooks {
public:
    virtual ~WatchdogHooks() = default;
    // The microphone device id to pass to `hushwell`.
    virtual std::optional<std::string> device_override() = 0;
    // Makes the session's first capture thread end and release its helpers.
    virtual void stop_existing_capture() = 0;
    virtual bool mic_muted() = 0;
    virtual EventSink& events() = 0;
};

// How the watchdog passes time. Tests give a manual clock and a sleep that moves it.
struct WatchdogTiming {
    const Clock* clock = nullptr;                              // null: the system clock
    std::function<void(std::chrono::milliseconds)> sleep;      // empty: wait on the stop channel
};

// Starts the thread "capture-watchdog". An empty thread when it could not be created (the
// failure is logged).
std::jthread spawn_watchdog(WatchdogConfig config, std::shared_ptr<WatchdogHooks> hooks);

// The watchdog's body; returns when stopped or broken. `stop` is the thread's own request.
void run_watchdog_loop(WatchdogConfig config, std::shared_ptr<WatchdogHooks> hooks,
                       const WatchdogTiming& timing = {}, std::stop_token stop = {});

}  // namespace qv::audio
