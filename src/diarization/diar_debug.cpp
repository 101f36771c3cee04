#include "diarization/diar_debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"

namespace qv::diarization::diar_debug {

namespace {

// One sink for the process; the file behind it changes only while nothing emits.
struct DebugSink {
    std::mutex mutex;
    int fd = -1;
    std::atomic<bool> on{false};
};

DebugSink& debug_sink() {
    static DebugSink sink;
    return sink;
}

int debug_open_file(const std::filesystem::path& app_dir, std::string_view value) {
    if (value.empty() || !is_valid_utf8(value)) return -1;
    auto path = log_path_for(app_dir, value);
    if (!path) return -1;
    if (!create_private_dir(path->parent_path())) return -1;
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    log("[diar-debug] writing structured events to {}", path->string());
    return fd;
}

std::uint64_t debug_now_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(epoch_millis_now(), 0)); }

}  // namespace

std::optional<std::filesystem::path> log_path_for(const std::filesystem::path& app_dir, std::string_view value) {
    std::filesystem::path named(value);
    if (named.is_absolute()) {
        named = named.lexically_normal().lexically_relative(app_dir.lexically_normal());
        if (named.empty() || *named.begin() == "..") return std::nullopt;
    }
    named = named.lexically_normal();
    if (!named.has_filename() || named == ".") return std::nullopt;   // names the folder itself
    auto path = resolve_within(app_dir, named);
    if (!path) return std::nullopt;
    return *path;
}

std::string format_record(std::string_view event, nlohmann::json payload, std::uint64_t t_ms) {
    nlohmann::json record = payload.is_object() ? std::move(payload) : nlohmann::json{{"value", std::move(payload)}};
    record["event"] = event;
    record["t_ms"] = t_ms;
    return record.dump();
}

bool open_log(const std::filesystem::path& app_dir, std::string_view value) {
    close_log();
    const int fd = debug_open_file(app_dir, value);
    if (fd < 0) return false;
    DebugSink& sink = debug_sink();
    std::lock_guard lock(sink.mutex);
    sink.fd = fd;
    sink.on.store(true, std::memory_order_release);
    return true;
}

void close_log() {
    DebugSink& sink = debug_sink();
    std::lock_guard lock(sink.mutex);
    sink.on.store(false, std::memory_order_release);
    if (sink.fd >= 0) ::close(sink.fd);
    sink.fd = -1;
}

bool enabled() { return debug_sink().on.load(std::memory_order_acquire); }

void emit(std::string_view event, nlohmann::json payload) {
    DebugSink& sink = debug_sink();
    if (!sink.on.load(std::memory_order_acquire)) return;
    std::string line = format_record(event, std::move(payload), debug_now_ms());
    line.push_back('\n');
    std::lock_guard lock(sink.mutex);
    // One write per record keeps lines whole; a failed write loses this record only.
    if (sink.fd >= 0) {
        [[maybe_unused]] auto n = ::write(sink.fd, line.data(), line.size());
    }
}

}  // namespace qv::diarization::diar_debug
