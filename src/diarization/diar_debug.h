// Optional JSON Lines log of the diarizer's decisions, for tuning. The start-up opens it with the
// value of DIAR_DEBUG_LOG, which names the file relative to the app data folder (an absolute path
// must lie inside it); unset or empty leaves the log off.
//
//   diar_debug::open_log(app_dir, switches.diar_debug_log);   // at start-up
//   diar_debug::emit("cluster.decision", {{"speaker", 2}, {"sim", 0.71}});
//
// Each line is the payload object (a non-object payload becomes {"value": ...}) plus "event" and
// "t_ms" (wall clock, ms since the epoch), keys sorted, compact. The file is created 0600 and never
// through a link; it is appended to, never truncated. Failures only lose records, silently.
//
// Thread rule: emit and enabled from any thread; open_log and close_log while nothing emits (the
// start-up, before the diarizer runs; a test).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::diarization::diar_debug {

// Opens the log `value` names under `app_dir` in place of any open one; false (and the log off)
// when the value is empty, not UTF-8, leaves the folder or the file cannot be opened.
bool open_log(const std::filesystem::path& app_dir, std::string_view value);
void close_log();

// The log open for a scope (a test), closed after it.
class ScopedLog {
public:
    ScopedLog(const std::filesystem::path& app_dir, std::string_view value) { open_log(app_dir, value); }
    ~ScopedLog() { close_log(); }
    ScopedLog(const ScopedLog&) = delete;
    ScopedLog& operator=(const ScopedLog&) = delete;
};

void emit(std::string_view event, nlohmann::json payload);
// Whether records are written, so callers can skip work that only a record needs.
bool enabled();

// Where a DIAR_DEBUG_LOG value puts the log under `app_dir`; none when it leaves the folder.
std::optional<std::filesystem::path> log_path_for(const std::filesystem::path& app_dir, std::string_view value);
// One record as written, without the line feed.
std::string format_record(std::string_view event, nlohmann::json payload, std::uint64_t t_ms);

}  // namespace qv::diarization::diar_debug
