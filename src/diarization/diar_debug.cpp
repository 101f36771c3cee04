#include "diarization/diar_debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "core/env.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"

namespace qv::diarization::diar_debug {

namespace {

struct DebugSink {
    std::mutex mutex;
    int fd = -1;
};

DebugSink* debug_open_sink() {
    auto value = env_raw("DIAR_DEBUG_LOG");
    if (!value || value->empty() || !is_valid_utf8(*value)) return nullptr;
    auto app_dir = app_data_dir();
    if (!app_dir) return nullptr;
    auto path = log_path_for(*app_dir, *value);
    if (!path) return nullptr;
    if (!create_private_dir(path->parent_path())) return nullptr;
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    log("[diar-debug] writing structured events to {}", path->string());
    auto* sink = new DebugSink;   // lives until the process ends, like the open file
    sink->fd = fd;
    return sink;
}

DebugSink* debug_sink() {
    static DebugSink* const sink = debug_open_sink();
    return sink;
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

bool enabled() { return debug_sink() != nullptr; }

void emit(std::string_view event, nlohmann::json payload) {
    DebugSink* const sink = debug_sink();
    if (!sink) return;
    std::string line = format_record(event, std::move(payload), debug_now_ms());
    line.push_back('\n');
    std::lock_guard lock(sink->mutex);
    // One write per record keeps lines whole; a failed write loses this record only.
    [[maybe_unused]] auto n = ::write(sink->fd, line.data(), line.size());
}

}  // namespace qv::diarization::diar_debug
