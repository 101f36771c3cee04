// Waiting for a live session folder to stop changing before it is read: another thread (or
// the session loop of a stopping session) may still be finishing its last chunk files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace qv::transcription {

// Time for the polling loops; tests pass a ManualClock and a sleep that advances it.
struct PollTiming {
    const Clock* clock = &SystemClock::instance();
    std::function<void(std::chrono::milliseconds)> sleep;   // empty: really sleep
    void pause(std::chrono::milliseconds d) const;
};

struct SessionDirStability {
    std::chrono::steady_clock::duration elapsed{};
    std::uint64_t pcm_count = 0;     // every "*.pcm" and "*.lane" entry, whatever its stem
    std::uint64_t total_bytes = 0;   // their sizes, saturating
    std::uint32_t max_seq = 0;       // highest numeric stem, 0 when none
    bool timed_out = false;
};

// Scans every 40 ms until five polls in a row (200 ms) see the same count, size and highest
// chunk number, or 2.5 s pass (then `timed_out` holds the latest scan).
Result<SessionDirStability> wait_for_stable_session_dir(const std::filesystem::path& dir,
                                                        const PollTiming& timing = {});

void log_snapshot_stability(std::string_view label, const SessionDirStability& stability);

}  // namespace qv::transcription
