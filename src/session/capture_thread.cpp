/*
 * Runs the capture side of one session on a single thread: `start` opens the microphone and the
 * system helper, then `turns` polls both without blocking and `forward` stamps each chunk and
 * sends it on. During a session `follow_flags` reacts to mute and device changes and `mic_lost` to
 * a closed microphone channel, both by replacing `mic_`. A stop request, a closed audio channel or
 * a start without either lane ends the loop, and `run` then lets go of the captures and its
 * sender. The `AppHooks` methods at the end give the watchdog the same flags and a way to end this
 * thread.
 */
#include "session/capture_thread.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/capture_mic.h"
#include "audio/capture_pipe.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/log.h"
#include "session/app_state.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only an idle turn sleeps (10 ms), so flags are read at least every 200 ms or so: a mute takes hold within
// a fifth of a second without taking the state's locks on every turn. A longer sleep adds latency to every chunk.
constexpr std::uint32_t kCaptureFlagTurns = 20;
constexpr auto kCaptureIdleSleep = 10ms;
// Long enough for a helper that started to deliver its first chunk, or for one that died at once to show
// as disconnected so the in-process capture can take over; every start waits this long.
constexpr auto kCaptureProbeWait = 500ms;

// Rust-style debug text of an optional device, as the device-change line shows it.
std::string capture_debug(const std::optional<std::string>& value) {
    return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

std::string capture_debug(const fs::path& path) { return fmt::format("{:?}", path.string()); }

// Takes the overload with an error code, so a path that cannot be examined counts as a missing
// helper instead of throwing on the capture thread.
bool capture_file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// How a microphone start that follows a liveness probe names itself in its lines.
struct ProbeWords {
    // These texts reach `qv::log` through `fmt::runtime`. The two `failed` lines carry one `{}`
    // for the error; the other three are formatted without arguments, so a `{}` there would have
    // nothing to fill it.
    const char* alive;
    const char* starting;
    const char* helper_failed;   // with the helper's error
    const char* helper_died;
    const char* fallback_failed;   // with the in-process error
};

constexpr ProbeWords kUnmuteWords{
    "[capture] spawn-on-unmute: helper alive (first sample received)",
    "[capture] spawn-on-unmute: helper starting (no sample yet but channel alive)",
    "[capture] spawn-on-unmute: helper failed to start: {} — using in-process capture",
    "[capture] spawn-on-unmute: helper died — in-process capture takes over",
    "[capture] spawn-on-unmute: in-process capture failed too: {} — no microphone",
};
constexpr ProbeWords kDeviceChangeWords{
    "[capture] device-change: helper alive (first sample received)",
    "[capture] device-change: helper starting (no sample yet but channel alive)",
    "[capture] device-change: helper failed to start: {} — using in-process capture",
    "[capture] device-change: helper died — in-process capture takes over",
    "[capture] device-change: in-process capture failed too: {} — no microphone",
};

// The fields belong to the capture thread alone and have no lock. `start` has to run before
// `turns`, as it sets the mute and override that later changes are compared with.
class CaptureLoop {
public:
    CaptureLoop(AppState& state, CaptureThreadInputs in, std::stop_token stop)
        : state_(state), in_(std::move(in)), stop_(std::move(stop)) {}

    void run() {
        if (start()) turns();
        // Reached also when `start` fails. The captures go first and the sender last, so this
        // thread's hold on the audio channel ends after both captures are released.
        mic_.reset();
        sys_.reset();
        in_.audio.reset();
    }

private:
    // `rx` is declared before `keep` and so destroyed after it: the capture goes while its channel
    // still has a receiver. `keep` is not read; it holds the helper, or the in-process handle
    // behind a `shared_ptr<void>`, and dropping it is how a microphone is turned off.
    struct Mic {
        audio::ChunkReceiver rx;
        std::variant<audio::ProcessedMicCapture, std::shared_ptr<void>> keep;
    };

    bool muted() const { return state_.mic_muted.get(); }
    std::optional<std::string> override_now() const { return state_.device_override->get(); }
    // With "A" in the start request and an override of "B" this gives "B"; once the override is
    // cleared it gives "A" again. With neither, the capture is started without a named device.
    std::optional<std::string> effective(const std::optional<std::string>& override) const {
        return override ? override : in_.device_id;
    }
    bool helper_file() const { return capture_file_exists(in_.mic_helper); }

    Result<Mic> start_helper(const std::optional<std::string>& device) {
        auto started = audio::ProcessedMicCapture::start(in_.mic_helper, device);
        if (!started) return std::unexpected(started.error());
        return Mic{std::move(started->first), std::move(started->second)};
    }

    Result<Mic> start_in_process(const std::optional<std::string>& device) {
        if (state_.hooks.start_in_process_mic) {
            auto started = state_.hooks.start_in_process_mic(device);
            if (!started) return std::unexpected(started.error());
            return Mic{std::move(started->first), std::move(started->second)};
        }
        auto started = audio::start_capture(device);
        if (!started) return std::unexpected(started.error());
        return Mic{std::move(started->first), std::make_shared<audio::CaptureHandle>(std::move(started->second))};
    }

    // Starts the in-process capture, logging the outcome; false when it failed.
    bool fallback_in_process(const std::optional<std::string>& device, const char* failed_line) {
        auto mic = start_in_process(device);
        if (!mic) {
            qv::log(fmt::runtime(failed_line), mic.error().message());
            return false;
        }
        qv::log("[capture] In-process mic capture started");
        mic_ = std::move(*mic);
        return true;
    }

    // False once the audio channel is closed.
    bool forward(AudioSource source, audio::SampleChunk chunk) {
        // The time is taken here, not when the sound was recorded: a chunk that arrived during a
        // 500 ms probe is stamped once the probe is over.
        return in_.audio.send(AudioMessage{source, std::move(chunk), clock().steady_now()});
    }
    const Clock& clock() const { return state_.hooks.clock ? *state_.hooks.clock : SystemClock::instance(); }

    bool start() {
        const bool muted_at_start = muted();
        const auto device = effective(override_now());

        std::optional<std::string> mic_failure;
        if (muted_at_start) {
            qv::log("[capture] Mic muted at session start — skipping helper spawn (will spawn on unmute)");
            // A muted start shares the log line of a real failure below, so "FAILED: mic_muted at
            // start" there is an ordinary start without a microphone.
            mic_failure = "mic_muted at start";
        } else if (!helper_file()) {
            qv::log("[capture] Mic helper not found at {} — using in-process capture", capture_debug(in_.mic_helper));
            if (auto mic = start_in_process(device)) mic_ = std::move(*mic);
            else mic_failure = mic.error().message();
        } else {
            qv::log("[capture] Mic helper: {}", capture_debug(in_.mic_helper));
            if (auto mic = start_helper(device)) {
                qv::log("[capture] Mic helper started");
                mic_ = std::move(*mic);
            } else {
                qv::log("[capture] Mic helper failed to start: {} — falling back to in-process capture",
                        mic.error().message());
                if (auto fallback = start_in_process(device)) mic_ = std::move(*fallback);
                else mic_failure = fallback.error().message();
            }
        }
        if (mic_failure)
            qv::log("[capture] Microphone capture FAILED: {} — continuing with system audio only", *mic_failure);

        if (!capture_file_exists(in_.system_helper)) {
            qv::log("[capture] System audio helper not found at {}", capture_debug(in_.system_helper));
        } else if (auto sys = audio::SystemAudioCapture::start(in_.system_helper)) {
            sys_.emplace(std::move(sys->first), std::move(sys->second));
        } else {
            qv::log("[capture] System audio capture failed: {}", sys.error().message());
        }

        if (!mic_ && !sys_) {
            qv::log("[capture] FATAL: Neither microphone nor system audio capture available");
            return false;
        }
        qv::log("Audio capture started — mic: {}, system: {}", mic_ ? "active" : "unavailable",
                sys_ ? "active" : "unavailable");

        // The in-process capture goes through the same probe. An empty channel is no verdict, as a
        // device may need longer than 500 ms, so only a disconnected one is replaced.
        if (mic_) {
            std::this_thread::sleep_for(kCaptureProbeWait);
            auto first = mic_->rx.try_recv();
            if (first) {
                (void)forward(AudioSource::Microphone, std::move(*first));
            } else if (first.error() == RecvError::Disconnected) {
                qv::log("[capture] Mic helper exited at once — in-process capture takes over");
                mic_.reset();
                (void)fallback_in_process(device, "[capture] In-process mic capture failed: {}");
            }
        }
        // The value read before the probe, not a fresh one: a mute set during those 500 ms then
        // differs from `last_mute_` at the first flag check and turns the microphone off. A fresh
        // read would record it as already followed.
        last_mute_ = muted_at_start;
        last_override_ = override_now();
        return true;
    }

    // A helper start followed by the 500 ms liveness probe (unmute, device change). Without the
    // helper file the in-process capture is used: muted starts are the default here, so the
    // unmute is where most microphones begin.
    void respawn_with_probe(const std::optional<std::string>& device, const ProbeWords& words) {
        // Expects `mic_` to be empty. The system lane is not read while the probe sleeps; its
        // chunks wait in their channel.
        if (!helper_file()) {
            qv::log("[capture] Mic helper not found at {} — using in-process capture", capture_debug(in_.mic_helper));
            (void)fallback_in_process(device, words.fallback_failed);
            return;
        }
        auto mic = start_helper(device);
        if (!mic) {
            qv::log(fmt::runtime(words.helper_failed), mic.error().message());
            (void)fallback_in_process(device, words.fallback_failed);
            return;
        }
        mic_ = std::move(*mic);
        std::this_thread::sleep_for(kCaptureProbeWait);
        auto first = mic_->rx.try_recv();
        if (first) {
            qv::log(fmt::runtime(words.alive));
            (void)forward(AudioSource::Microphone, std::move(*first));
        } else if (first.error() == RecvError::Empty) {
            qv::log(fmt::runtime(words.starting));
        } else {
            qv::log(fmt::runtime(words.helper_died));
            mic_.reset();
            (void)fallback_in_process(device, words.fallback_failed);
        }
    }

    void follow_flags() {
        // Both flags are read once, and the same values are remembered at the end. A change made
        // while a respawn sleeps in its probe still differs at the next check and is followed
        // then.
        const bool mute_now = muted();
        const auto override = override_now();
        const auto device = effective(override);
        if (mute_now && !last_mute_) {
            qv::log("[capture] mic_muted=true → killing helper to free SCK audio");
            mic_.reset();
        } else if (!mute_now && last_mute_) {
            // Tested before the device change, so an unmute together with a change from A to B
            // costs one start, on B. A change made while muted starts nothing, as the unmute reads
            // the override anyway.
            qv::log("[capture] mic_muted=false → spawning helper");
            respawn_with_probe(device, kUnmuteWords);
        } else if (!mute_now && override != last_override_) {
            qv::log("[capture] device_override changed: {} → {}, respawning helper", capture_debug(last_override_),
                    capture_debug(override));
            mic_.reset();
            respawn_with_probe(device, kDeviceChangeWords);
        }
        last_mute_ = mute_now;
        last_override_ = override;
    }

    void mic_lost() {
        qv::log("[capture] Mic channel disconnected mid-session — attempting re-spawn");
        mic_.reset();
        if (muted()) {
            qv::log("[capture] Skipping re-spawn — mic_muted=true");
            // Records the mute before `follow_flags` has seen it. Otherwise a mute and unmute that
            // both fall between two flag checks would look like no change, and the microphone
            // released above would stay off.
            last_mute_ = true;
            return;
        }
        const auto device = effective(override_now());
        if (helper_file()) {
            if (auto mic = start_helper(device)) {
                qv::log("[capture] Mic helper re-spawned");
                mic_ = std::move(*mic);
                return;
            }
        }
        auto mic = start_in_process(device);
        if (mic) {
            qv::log("[capture] Mic re-spawned in process");
            mic_ = std::move(*mic);
            return;
        }
        // `mic_` stays empty from here, so `turns` stops polling it and the event goes out once
        // per loss. An unmute or a changed override can still bring a microphone back.
        qv::log("[capture] Mic re-spawn failed on both paths: {} — continuing without mic", mic.error().message());
        const nlohmann::json payload = {
            {"reason", "The microphone stopped and could not be restarted: both the microphone helper and the "
                       "in-process capture failed."}};
        state_.events().emit("mic:unavailable", payload.dump());
    }

    void turns() {
        for (;;) {
            if (stop_.stop_requested()) return;
            if (auto s = in_.stop.try_recv(); s || s.error() == RecvError::Disconnected) return;
            if (++turn_ % kCaptureFlagTurns == 0) follow_flags();

            bool moved = false;
            if (mic_) {
                auto chunk = mic_->rx.try_recv();
                if (chunk) {
                    moved = true;
                    if (!forward(AudioSource::Microphone, std::move(*chunk))) return;
                } else if (chunk.error() == RecvError::Disconnected) {
                    mic_lost();
                }
            }
            if (sys_) {
                // A turn takes at most one chunk per lane, so a backlog on one does not hold up
                // the other. The sleep is left out as long as either delivers: three queued
                // microphone chunks take three turns in a row.
                if (auto chunk = sys_->first.try_recv()) {
                    if (!forward(AudioSource::System, std::move(*chunk))) return;
                    continue;
                }
            }
            if (!moved) std::this_thread::sleep_for(kCaptureIdleSleep);
        }
    }

    AppState& state_;
    CaptureThreadInputs in_;
    std::stop_token stop_;
    std::optional<Mic> mic_;
    std::optional<std::pair<audio::ChunkReceiver, audio::SystemAudioCapture>> sys_;
    std::uint32_t turn_ = 0;
    bool last_mute_ = true;
    // The override itself, not the device in use: setting it to the device the start request
    // already named still counts as a change and restarts the microphone.
    std::optional<std::string> last_override_;
};

}  // namespace

std::string_view audio_source_name(AudioSource source) {
    return source == AudioSource::Microphone ? "microphone" : "system";
}

void run_capture_thread(AppState& state, CaptureThreadInputs inputs, std::stop_token stop) {
    CaptureLoop(state, std::move(inputs), std::move(stop)).run();
}

// The sink owns its sender, so it keeps the audio channel open as long as it lives. It holds
// `clock` by reference, so the clock has to outlive it. `send` says whether the channel took the
// chunk, hence the negation.
audio::ChunkSink forward_lane(AudioSender audio, AudioSource source, const Clock& clock) {
    return [audio = std::move(audio), source, &clock](audio::SampleChunk chunk) {
        return !audio.send(AudioMessage{source, std::move(chunk), clock.steady_now()});
    };
}

std::optional<std::string> AppHooks::device_override() { return state_.device_override->get(); }

void AppHooks::stop_existing_capture() {
    // Returns without waiting for the capture thread, which notices the dropped sender at the top
    // of a turn; one that is inside a liveness probe first sleeps out its 500 ms.
    state_.capture_stop_tx.with([](Sender<std::monostate>& tx) { tx.reset(); });
}

bool AppHooks::mic_muted() { return state_.mic_muted.get(); }

EventSink& AppHooks::events() { return state_.events(); }

}  // namespace qv::session
