/*
 * Watches a recording session for too few audio chunks and restarts the capture helpers when that
 * happens. The loop in run_watchdog_loop polls the shared counters; a shortfall past the time
 * threshold calls watchdog_recover, which stops the old capture, starts new helpers and forwards
 * their chunks to the configured sinks. Recovery resets the chunk count and raises the recovery
 * count, which then selects the next threshold and finally ends the attempts with a
 * "capture:broken" event. Helpers started here belong to the loop and are released whenever it
 * ends.
 */
#include "audio/capture_watchdog.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "audio/capture_pipe.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"

namespace qv::audio {
namespace {

using namespace std::chrono_literals;

// A path as a quoted literal, so odd characters in it show in the log line.
std::string watchdog_quoted(const std::filesystem::path& p) {
    // A quote or backslash gets a backslash in front, so a"b is logged as "a\"b"; newline and tab
    // become \n and \t, and other characters pass unchanged.
    std::string out = "\"";
    for (char c : p.string()) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out + "\"";
}

// The helpers the watchdog started in its latest recovery, with the threads forwarding them.
struct WatchdogCaptures {
    // An empty optional means that lane has no running helper, whether it was muted, not found or
    // failed to start.
    std::optional<SystemAudioCapture> sys;
    std::optional<ProcessedMicCapture> mic;
    std::jthread sys_pump, mic_pump;

    bool any() const { return sys.has_value() || mic.has_value(); }

    // Killing the helpers ends their channels, and with them the forwarding threads.
    void release() {
        // The handles must go before the joins: a forwarding thread waits in recv() and wakes for
        // good only when its channel closes. Afterwards the object is empty and can be filled by
        // another recovery.
        sys.reset();
        mic.reset();
        if (sys_pump.joinable()) sys_pump.join();
        if (mic_pump.joinable()) mic_pump.join();
    }
    ~WatchdogCaptures() { release(); }
};

// The thread owns the receiver and the sink. It ends when the channel closes or the sink returns
// true; dropping the receiver then makes the helper's pump stop at its next send.
std::jthread watchdog_forward(bool system, ChunkReceiver rx, ChunkSink sink) {
    auto body = [system, rx = std::move(rx), sink = std::move(sink)]() mutable {
        while (auto chunk = rx.recv()) {
            if (sink(std::move(*chunk))) break;
        }
        if (system) qv::log("[capture-watchdog] sys pump exited");
        else qv::log("[capture-watchdog] mic pump exited");
    };
    try {
        return spawn_named(system ? "watchdog-sys-pump" : "watchdog-mic-pump", std::move(body));
    } catch (const std::system_error&) {
        // The empty thread is not joinable, so release() skips it.
        return {};   // not reported: the helper's line says "alive" all the same
    }
}

void watchdog_emit(WatchdogHooks& hooks, const char* event, const nlohmann::json& payload) {
    try {
        // dump() belongs inside the try as well, since it throws on text that is not valid UTF-8.
        hooks.events().emit(event, payload.dump());
    } catch (...) {   // a failed emission changes nothing here
    }
}

// The order matters: announce, stop the session's capture and any helpers from an earlier
// recovery, pause, then start new ones, so that old and new helpers do not run side by side. Each
// lane starts on its own, and one failing does not hold back the other.
void watchdog_recover(const WatchdogConfig& cfg, WatchdogHooks& hooks, WatchdogCaptures& own,
                      const std::function<void(std::chrono::milliseconds)>& sleep, const std::string& prefix,
                      std::uint64_t elapsed_s, std::uint64_t chunks, std::uint32_t recoveries) {
    const std::uint32_t attempt = recoveries + 1;
    qv::log("[capture-watchdog] DETECTION (sub-finding 31 mode): session {} wall_secs={} chunks={} recoveries={} "
            "\xE2\x80\x94 recovering",
            prefix, elapsed_s, chunks, recoveries);
    watchdog_emit(hooks, "capture:recovering",
                  {{"session_id", cfg.session_id}, {"attempt", attempt}, {"max_attempts", cfg.max_attempts}});
    hooks.stop_existing_capture();
    own.release();
    sleep(500ms);
    // Read after the pause, so a mute or device change made during it still applies to the new
    // helper.
    const bool muted = hooks.mic_muted();
    const auto device = hooks.device_override();
    // Counted before any helper starts, so an attempt that starts nothing still uses up one of
    // max_attempts.
    cfg.counters->recoveries.fetch_add(1, std::memory_order_relaxed);
    qv::log("[capture-watchdog] respawn: starting helpers fresh");

    std::error_code ec;
    // With the error_code form, a path that cannot be examined is treated as missing instead of
    // throwing on this thread.
    if (!std::filesystem::exists(cfg.system_helper, ec)) {
        qv::log("[capture-watchdog] respawn: SCK helper not found at {}", watchdog_quoted(cfg.system_helper));
    } else if (auto sys = SystemAudioCapture::start(cfg.system_helper); !sys) {
        qv::log("[capture-watchdog] respawn: SCK helper spawn failed: {}", sys.error().message());
    } else {
        own.sys_pump = watchdog_forward(true, std::move(sys->first), cfg.system_sink);
        own.sys.emplace(std::move(sys->second));
        qv::log("[capture-watchdog] respawn: SCK helper alive");
    }

    if (muted) {
        qv::log("[capture-watchdog] respawn: mic muted \xE2\x80\x94 skipping mic helper");
    } else if (!std::filesystem::exists(cfg.mic_helper, ec)) {
        qv::log("[capture-watchdog] respawn: mic helper not found at {}", watchdog_quoted(cfg.mic_helper));
    } else if (auto mic = ProcessedMicCapture::start(cfg.mic_helper, device); !mic) {
        qv::log("[capture-watchdog] respawn: mic helper spawn failed: {}", mic.error().message());
    } else {
        own.mic_pump = watchdog_forward(false, std::move(mic->first), cfg.mic_sink);
        own.mic.emplace(std::move(mic->second));
        qv::log("[capture-watchdog] respawn: mic helper alive");
    }

    // Without this, chunks from before the recovery would count for the new helpers: with
    // min_chunks 5 and 3 old chunks, two new ones would look healthy.
    cfg.counters->chunks_received.store(0, std::memory_order_relaxed);
    if (!own.any())
        qv::log("[capture-watchdog] recovery #{} spawn failed: {}", attempt, "Both SCK and mic helpers failed to spawn");
    else
        qv::log("[capture-watchdog] recovery #{} spawned helpers; watching grace_secs={}", attempt, cfg.grace_secs);
}

}  // namespace

// Blocks its caller until a stop arrives or the attempts are used up. cfg is taken by value
// because the default sleep refers to cfg.stop for as long as the loop runs.
void run_watchdog_loop(WatchdogConfig cfg, std::shared_ptr<WatchdogHooks> hooks, const WatchdogTiming& timing,
                       std::stop_token stop) {
    const Clock& clock = timing.clock != nullptr ? *timing.clock : SystemClock::instance();
    // The real sleep wakes as soon as the session drops the stop sender.
    std::function<void(std::chrono::milliseconds)> sleep = timing.sleep;
    if (!sleep) sleep = [&](std::chrono::milliseconds d) { cfg.stop.wait_for(d, stop); };
    const std::string prefix(take_utf8_chars(cfg.session_id, 8));
    qv::log("[capture-watchdog] started for session {} (first_detection={}s, min_chunks={})", prefix,
            cfg.first_detection_secs, cfg.min_chunks);

    auto started = clock.steady_now();
    // Lives outside the loop so that helpers from a recovery keep running between polls.
    WatchdogCaptures own;
    for (bool first = true;; first = false) {
        if (!first) sleep(std::chrono::seconds(cfg.poll_secs));
        auto signal = cfg.stop.try_recv();
        // Three things end the loop: the thread's stop token, a message on the stop channel, and
        // its sender being dropped. Only an empty, still connected channel lets the pass go on.
        if (stop.stop_requested() || signal || signal.error() == RecvError::Disconnected) {
            qv::log("[capture-watchdog] stop signal received \xE2\x80\x94 exiting (session {})", prefix);
            own.release();
            return;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - started);
        // A negative duration becomes 0; cast directly to unsigned it would turn huge and pass any
        // threshold.
        const std::uint64_t e = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
        const std::uint64_t c = cfg.counters->chunks_received.load(std::memory_order_relaxed);
        const std::uint32_t r = cfg.counters->recoveries.load(std::memory_order_relaxed);
        // Comes before the recovery test, so no more recoveries than allowed are started. With
        // max_attempts 2, the count goes 0, 1, 2, and a shortfall seen at 2 ends in
        // "capture:broken".
        if (r >= cfg.max_attempts && c < cfg.min_chunks) {
            qv::log("[capture-watchdog] BROKEN after {} recoveries \xE2\x80\x94 session {} surfacing capture:broken to UI", r,
                    prefix);
            watchdog_emit(*hooks, "capture:broken",
                          {{"session_id", cfg.session_id},
                           {"message", "Audio capture isn't working. Please stop and restart the recording."},
                           {"recoveries_attempted", r}});
            own.release();
            return;
        }
        // Before the first recovery the session gets its initial allowance; afterwards the grace
        // period applies. Both are measured from started, and the chunk count is cumulative, so
        // once it reaches min_chunks no recovery follows.
        const std::uint64_t threshold = r == 0 ? cfg.first_detection_secs : cfg.grace_secs;
        if (e >= threshold && c < cfg.min_chunks) {
            watchdog_recover(cfg, *hooks, own, sleep, prefix, e, c, r);
            // Restarted after the recovery returns, so its pause and the helper start-up do not
            // eat into the grace period.
            started = clock.steady_now();
        }
    }
}

// The returned thread requests a stop and joins when it is destroyed. If it cannot be created, the
// result is an empty thread and the session simply runs without a watchdog.
std::jthread spawn_watchdog(WatchdogConfig config, std::shared_ptr<WatchdogHooks> hooks) {
    try {
        return spawn_named("capture-watchdog", [cfg = std::move(config), hooks](std::stop_token st) mutable {
            run_watchdog_loop(std::move(cfg), std::move(hooks), {}, st);
        });
    } catch (const std::system_error&) {
        qv::log("[capture-watchdog] thread spawn failed (OS resource?)");
        return {};
    }
}

}  // namespace qv::audio
