// The live extract probe: an optional, measure-only thread that tells whether speaker
// embeddings could be taken from the buffered system audio while a meeting records. It walks
// the session's audio in 2 s windows, each once it has lain a full second in the past, runs the
// speaker-embedding model on it and logs the time taken and how far behind live it runs. It
// writes nothing and emits nothing, and waits whenever background work must give way to the
// local model (llm_priority::background_blocked).
//
//   start (QUORVANE_LIVE_EXTRACT_PROBE "1" or "true") -> model load (failure: probe off)
//     -> while recording: wait 500 ms | extract window [t, t + 2] and move t on by 2 s
//     -> recording ended: one line with the windows processed and the largest lag
//
// Thread rule: its own thread, owned by the session workers; it shares only the process-wide
// lane flags and the buffer files, which it only reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv {
class Clock;
}

namespace qv::session {

class SessionWorkers;

struct LiveExtractProbeArgs {
    std::filesystem::path model_path;
    std::string session_id;
    std::filesystem::path app_data_dir;
    std::chrono::steady_clock::time_point session_start;
};

// What the probe runs on each window.
class ProbeEmbedder {
public:
    virtual ~ProbeEmbedder() = default;
    virtual Result<std::vector<float>> extract(std::span<const float> samples) = 0;
};

struct LiveExtractProbeSeams {
    // Empty: the speaker-embedding model with 2 threads.
    std::function<Result<std::unique_ptr<ProbeEmbedder>>(const std::filesystem::path&)> load_model;
    const Clock* clock = nullptr;   // session time; null: the system clock
    // Empty: waits, cut short when the thread is asked to stop.
    std::function<void(std::chrono::milliseconds)> sleep;
};

struct LiveExtractProbeReport {
    std::size_t windows = 0;
    double max_behind_s = 0.0;
};

// "1" or "true" in any ASCII case, exactly (no trimming); unset or anything else is off.
bool live_extract_probe_switch_on(std::optional<std::string_view> value);

// Starts the probe on its own thread when `switched_on` (the start-up's
// QUORVANE_LIVE_EXTRACT_PROBE); a thread that cannot be started is logged and the session goes on
// without it.
void maybe_spawn_live_extract_probe(bool switched_on, SessionWorkers& workers, LiveExtractProbeArgs args,
                                    const Clock* clock);

// The thread body; returns when recording ends (or the thread is asked to stop).
LiveExtractProbeReport run_live_extract_probe(const LiveExtractProbeArgs& args, const LiveExtractProbeSeams& seams,
                                              std::stop_token stop);

}  // namespace qv::session
