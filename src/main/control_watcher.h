// The control folder: outside programs drive recording by dropping request files into
// <app data>/control and read the app's state back from status.json there.
//
//   start.json   optional JSON {title, device_id, prep_id, mic_muted}: "control:start" to the
//                page, then a headless start 750 ms later unless the page started already; a
//                page start that comes after it adopts its session (session/control_starts.h)
//   stop         "control:stop" to the page, then a headless stop 750 ms later if still recording
//   mute/unmute  set mic_muted directly (both in one tick: unmuted)
//   status.json  written by us every 4th tick (about 2 s), atomically
//
// Request files are consumed (deleted) by the next tick. A request that is a symbolic link or
// belongs to another user is ignored: the folder is private, so such a file did not come from
// this user's programs. A request must be a regular file, start.json at most 64 KiB; anything
// else is refused with one log line.
//
// The watcher ticks every 500 ms (a delay after each tick, so a slow tick lengthens the
// period) and is also the memory watch's clock: every 20th tick the report, every 60th the
// relief. tick() is public so tests drive time by hand.
// Thread rule: tick() runs on one task at a time; the fallbacks run as their own tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

struct stat;

namespace qv {
class Clock;
class EventSink;
class Runtime;
class TaskHandle;
}  // namespace qv

namespace qv::session {
struct AppState;
}

namespace qv::main {

using session::AppState;
class MemoryWatch;

inline constexpr std::chrono::milliseconds kControlTickPeriod{500};
inline constexpr std::chrono::milliseconds kControlFallbackDelay{750};

struct StartRequest {
    std::optional<std::string> title;
    std::optional<std::string> device_id;
    std::optional<std::string> prep_id;
    std::optional<bool> mic_muted;
};

// The session start and stop the fallbacks call; an empty function means this build has no
// session lifecycle yet, and the fallback reports that as its error.
struct SessionControl {
    std::function<Result<std::string>(const StartRequest&)> start_session;
    std::function<Status()> stop_session;
};

struct ControlWatcherOptions {
    SessionControl sessions;
    // Runs `fn` once after `delay`; tests capture it instead of waiting.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> schedule;
    const Clock* clock = nullptr;   // the system clock when null
};

class ControlWatcher {
public:
    ControlWatcher(AppState& state, EventSink& events, MemoryWatch& memory, std::filesystem::path folder,
                   ControlWatcherOptions options);
    // Waits for a running tick or fallback; later ones do nothing.
    ~ControlWatcher();
    ControlWatcher(const ControlWatcher&) = delete;
    ControlWatcher& operator=(const ControlWatcher&) = delete;

    // Prints "[control] watching <folder>" and ticks on the runtime until the handle cancels.
    TaskHandle start(Runtime& runtime);
    void tick();

    // `number`: the request's number with the application state's control starts.
    void headless_start_fallback(std::uint64_t number, const StartRequest& request);
    void headless_stop_fallback();

    std::uint64_t ticks() const { return ticks_; }

private:
    void handle_start();
    void handle_stop();
    void handle_mute(const std::filesystem::path& file, bool muted);
    void write_status();
    bool request_present(const std::filesystem::path& file);
    void refuse_not_a_file(const std::filesystem::path& file, const struct stat& st);
    // Runs `fn` unless the watcher is gone, holding it alive meanwhile.
    std::function<void()> while_alive(std::function<void()> fn);

    struct Gate;

    AppState& state_;
    EventSink& events_;
    MemoryWatch& memory_;
    std::filesystem::path folder_;
    ControlWatcherOptions options_;
    std::uint64_t ticks_ = 0;
    // The refused folder at each request name (device, inode), so one that stays is logged once.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> refused_;
    std::shared_ptr<Gate> gate_;
};

// The fields of a start request that have the expected JSON type; none for a non-object.
StartRequest parse_start_request(std::string_view payload_json);

}  // namespace qv::main
