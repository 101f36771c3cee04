#include "main/control_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/events.h"
#include "core/fs.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/runtime.h"
#include "core/text.h"
#include "session/app_state.h"
#include "session/session_start.h"
#include "main/memory_watch.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A start request is a small JSON object; anything larger did not come from a caller of ours,
// and reading it whole would stall the watcher and flood the log and the page.
constexpr std::size_t kControlRequestMaxBytes = 64 * 1024;

// A symbolic link or another user's file is left alone without a word; a folder, FIFO, socket
// or device is refused (reading a FIFO would block the watcher, a folder would fire every tick).
enum class ControlEntry { None, Request, Foreign, NotAFile };

ControlEntry control_entry(const fs::path& file, struct stat& st) {
    if (::lstat(file.c_str(), &st) != 0) return ControlEntry::None;
    if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return ControlEntry::Foreign;
    return S_ISREG(st.st_mode) ? ControlEntry::Request : ControlEntry::NotAFile;
}

struct ControlRead {
    std::string text;
    bool regular = true;
    std::size_t size = 0;   // the file's size, or the bytes read (reading stops past the limit)
};

// Opened without blocking, so a FIFO swapped in after the check cannot hold the watcher.
ControlRead control_read_request(const fs::path& file) {
    ControlRead r;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return r;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        r.regular = false;
        return r;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kControlRequestMaxBytes) {
        ::close(fd);
        r.size = static_cast<std::size_t>(st.st_size);
        return r;
    }
    char buf[4096];
    while (r.text.size() <= kControlRequestMaxBytes) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    r.size = r.text.size();
    return r;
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
    auto parsed = parse_json(payload_json);
    if (!parsed || !parsed->is_object()) return r;
    const json& payload = *parsed;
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

// Logs a request that is not a regular file and removes it, unless it is a folder (whose
// contents are not ours to judge): a folder stays, remembered so it is logged only once.
void ControlWatcher::refuse_not_a_file(const fs::path& file, const struct stat& st) {
    const auto name = file.filename().string();
    const std::pair identity{st.st_dev, st.st_ino};
    if (auto it = refused_.find(name); it != refused_.end() && it->second == identity) return;
    qv::log("[control] {} is not a regular file; ignored", name);
    if (S_ISDIR(st.st_mode)) {
        refused_[name] = identity;
    } else {
        control_remove(file);
        refused_.erase(name);
    }
}

bool ControlWatcher::request_present(const fs::path& file) {
    struct stat st {};
    const auto entry = control_entry(file, st);
    if (entry == ControlEntry::NotAFile) {
        refuse_not_a_file(file, st);
        return false;
    }
    // Gone or replaced: a later refusal of this name is news again, even on a reused inode.
    refused_.erase(file.filename().string());
    return entry == ControlEntry::Request;
}

void ControlWatcher::handle_start() {
    const auto file = folder_ / "start.json";
    if (!request_present(file)) return;
    const ControlRead read = control_read_request(file);
    if (!read.regular) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0) refuse_not_a_file(file, st);
        return;
    }
    control_remove(file);
    if (read.size > kControlRequestMaxBytes) {
        qv::log("[control] start.json is too large ({} bytes; the limit is {}); ignored", read.size,
                kControlRequestMaxBytes);
        return;
    }

    json payload = json::object();
    if (!trim(read.text).empty()) {
        auto parsed = parse_json(read.text);
        if (parsed) {
            payload = std::move(*parsed);
        } else {
            qv::log("[control] start.json had invalid JSON, treating as empty: {}", parsed.error().message());
        }
    }
    const std::string compact = dump_json(payload);
    auto request = parse_start_request(compact);
    // Announced before the page hears of it, so its start finds the request.
    const auto number = state_.control_starts.announce(
        {.title = request.title, .device_id = request.device_id, .prep_id = request.prep_id, .mic_muted = request.mic_muted});
    qv::log("[control] start.json → emitting control:start (payload: {})", compact);
    events_.emit("control:start", compact);

    options_.schedule(kControlFallbackDelay,
                      while_alive([this, number, request] { headless_start_fallback(number, request); }));
}

void ControlWatcher::handle_stop() {
    const auto file = folder_ / "stop";
    if (!request_present(file)) return;
    control_remove(file);
    qv::log("[control] stop → emitting control:stop");
    events_.emit("control:stop", "{}");
    options_.schedule(kControlFallbackDelay, while_alive([this] { headless_stop_fallback(); }));
}

void ControlWatcher::handle_mute(const fs::path& file, bool muted) {
    if (!request_present(file)) return;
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
        {"audio_saved", session::recording_audio_saved(state_)},
        {"centroid_count", state_.speaker_identity.buffer_counts().centroids},
        {"is_recording", state_.is_recording.get()},
        {"mic_muted", state_.mic_muted.get()},
        {"pending_changes", state_.pending_speaker_changes.with([](const auto& v) { return v.size(); })},
        {"session_id", session_id ? json(*session_id) : json(nullptr)},
        {"speakers", std::move(speakers)},
        {"timestamp_unix", now > 0 ? now : 0},
    };
    // Written through a temporary file and a rename, so a reader never sees half a file; not
    // synced, since the next write follows in two seconds.
    log_if_failed(write_file_atomic(folder_ / "status.json", status.dump(2, ' ', false, json::error_handler_t::replace),
                                    0600, FileSync::Unsynced),
                  "[control] Writing status.json");
}

void ControlWatcher::headless_start_fallback(std::uint64_t number, const StartRequest& request) {
    // Taken first, so that a page start for this request that comes later adopts this start's
    // session instead of ending it. A meeting whose End runs still holds its id: that is no start
    // handled, and the start waits for the End (they are one at a time), then records.
    const bool ending = state_.session_stop_in_progress.load();
    if (!state_.control_starts.core_claim(number) || state_.session_start_in_progress.get() ||
        (state_.current_session_id.get() && !ending) || state_.is_recording.get()) {
        state_.control_starts.core_done(number, std::nullopt);
        qv::log("[control] headless start_session skipped — start already handled");
        return;
    }
    if (!options_.sessions.start_session) {
        state_.control_starts.core_done(number, std::nullopt);
        qv::log("[control] headless start_session error: {}", "session recording is not available in this build");
        return;
    }
    Result<std::string> id = fail("not started");
    try {
        id = options_.sessions.start_session(request);
    } catch (...) {
        // A page start waiting for this one must not wait for ever.
        state_.control_starts.core_done(number, std::nullopt);
        throw;
    }
    state_.control_starts.core_done(number, id ? std::optional(*id) : std::nullopt);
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
