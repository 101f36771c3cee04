#include "main/control_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/events.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "session/app_state.h"
#include "main/memory_watch.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A request counts when something is at the path; one that is a symbolic link or belongs to
// another user is left alone.
bool control_request_present(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return false;
    return !S_ISLNK(st.st_mode) && st.st_uid == ::geteuid();
}

std::string control_read_request(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

void control_remove(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

std::optional<std::string> control_string(const json& payload, const char* key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

StartRequest parse_start_request(std::string_view payload_json) {
    StartRequest r;
    const json payload = json::parse(payload_json, nullptr, false);
    if (!payload.is_object()) return r;
    r.title = control_string(payload, "title");
    r.device_id = control_string(payload, "device_id");
    r.prep_id = control_string(payload, "prep_id");
    if (auto it = payload.find("mic_muted"); it != payload.end() && it->is_boolean()) r.mic_muted = it->get<bool>();
    return r;
}

struct ControlWatcher::Gate {
    std::mutex mutex;
    bool open = true;
};

ControlWatcher::ControlWatcher(AppState& state, EventSink& events, MemoryWatch& memory, fs::path folder,
                               ControlWatcherOptions options)
    : state_(state),
      events_(events),
      memory_(memory),
      folder_(std::move(folder)),
      options_(std::move(options)),
      gate_(std::make_shared<Gate>()) {
    if (!options_.clock) options_.clock = &SystemClock::instance();
}

ControlWatcher::~ControlWatcher() {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
}

std::function<void()> ControlWatcher::while_alive(std::function<void()> fn) {
    return [gate = gate_, fn = std::move(fn)] {
        std::lock_guard lock(gate->mutex);
        if (gate->open) fn();
    };
}

TaskHandle ControlWatcher::start(Runtime& runtime) {
    qv::log("[control] watching {}", folder_.string());
    ticks_ = 0;
    return runtime.repeat_after_done(kControlTickPeriod, kControlTickPeriod, while_alive([this] { tick(); }));
}

void ControlWatcher::tick() {
    ++ticks_;
    handle_start();
    handle_stop();
    handle_mute(folder_ / "mute", true);
    handle_mute(folder_ / "unmute", false);
    if (ticks_ % 4 == 0) write_status();
    if (ticks_ % 20 == 0) memory_.log_memory_and_maybe_shed();
    if (ticks_ % 60 == 0) memory_.relieve_memory_and_log_counters();
}

void ControlWatcher::handle_start() {
    const auto file = folder_ / "start.json";
    if (!control_request_present(file)) return;
    const std::string text = control_read_request(file);
    control_remove(file);

    json payload = json::object();
    if (!trim(text).empty()) {
        try {
            payload = json::parse(text);
        } catch (const json::exception& e) {
            qv::log("[control] start.json had invalid JSON, treating as empty: {}", e.what());
            payload = json::object();
        }
    }
    const std::string compact = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    qv::log("[control] start.json → emitting control:start (payload: {})", compact);
    events_.emit("control:start", compact);

    auto request = parse_start_request(compact);
    options_.schedule(kControlFallbackDelay, while_alive([this, request] { headless_start_fallback(request); }));
}

void ControlWatcher::handle_stop() {
    const auto file = folder_ / "stop";
    if (!control_request_present(file)) return;
    control_remove(file);
    qv::log("[control] stop → emitting control:stop");
    events_.emit("control:stop", "{}");
    options_.schedule(kControlFallbackDelay, while_alive([this] { headless_stop_fallback(); }));
}

void ControlWatcher::handle_mute(const fs::path& file, bool muted) {
    if (!control_request_present(file)) return;
    control_remove(file);
    state_.mic_muted.set(muted);
    if (muted) qv::log("[control] mute → mic_muted=true");
    else qv::log("[control] unmute → mic_muted=false");
}

void ControlWatcher::write_status() {
    json speakers = json::array();
    for (const auto& [idx, name] : state_.speaker_registry.snapshot()) speakers.push_back({{"idx", idx}, {"name", name}});
    const auto session_id = state_.current_session_id.get();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         options_.clock->system_now().time_since_epoch())
                         .count();
    // nlohmann's object keeps its keys sorted, which is the order the file promises.
    json status = {
        {"centroid_count", state_.speaker_centroids.with([](const auto& v) { return v.size(); })},
        {"is_recording", state_.is_recording.get()},
        {"mic_muted", state_.mic_muted.get()},
        {"pending_changes", state_.pending_speaker_changes.with([](const auto& v) { return v.size(); })},
        {"session_id", session_id ? json(*session_id) : json(nullptr)},
        {"speakers", std::move(speakers)},
        {"timestamp_unix", now > 0 ? now : 0},
    };
    // Written through a temporary file and a rename, so a reader never sees half a file; not
    // synced, since the next write follows in two seconds.
    (void)write_file_atomic(folder_ / "status.json", status.dump(2, ' ', false, json::error_handler_t::replace),
                            0600, FileSync::Unsynced);
}

void ControlWatcher::headless_start_fallback(const StartRequest& request) {
    if (state_.session_start_in_progress.get() || state_.current_session_id.get() || state_.is_recording.get()) {
        qv::log("[control] headless start_session skipped — start already handled");
        return;
    }
    if (!options_.sessions.start_session) {
        qv::log("[control] headless start_session error: {}", "session recording is not available in this build");
        return;
    }
    auto id = options_.sessions.start_session(request);
    if (id) qv::log("[control] headless start_session → session_id={}", *id);
    else qv::log("[control] headless start_session error: {}", id.error().message());
}

void ControlWatcher::headless_stop_fallback() {
    if (!state_.is_recording.get()) {
        qv::log("[control] headless stop_session skipped - frontend already stopped");
        return;
    }
    if (!options_.sessions.stop_session) {
        qv::log("[control] headless stop_session error: {}", "session recording is not available in this build");
        return;
    }
    auto done = options_.sessions.stop_session();
    if (done) qv::log("[control] headless stop_session done");
    else qv::log("[control] headless stop_session error: {}", done.error().message());
}

}  // namespace qv::main
