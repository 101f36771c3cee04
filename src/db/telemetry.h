// Sampled log lines of the reads that the recorder and the page call many times a second.
// Each read counts its calls in a process-wide counter and writes its line only on calls
// 1, 2, 3 and then every fifth, so polling cannot flood the log:
//
//   if (auto n = GET_SEGMENTS_COUNT.bump(); telemetry_due(n)) qv::log("[db-telemetry] ...", ...);
//
// Thread rule: counters may be bumped from any thread; the value returned by bump() decides,
// so each count is logged at most once process-wide.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::db {

class TelemetryCounter {
public:
    // Counters live at namespace scope; each joins the list that reset_telemetry_counters walks.
    TelemetryCounter();
    TelemetryCounter(const TelemetryCounter&) = delete;
    TelemetryCounter& operator=(const TelemetryCounter&) = delete;

    // Adds one call; returns the new count.
    std::uint64_t bump() { return n_.fetch_add(1) + 1; }
    std::uint64_t value() const { return n_.load(); }

private:
    friend void reset_telemetry_counters();
    std::atomic<std::uint64_t> n_{0};
    TelemetryCounter* next_ = nullptr;
};

// Whether the call that brought a counter to `n` writes its line.
constexpr bool telemetry_due(std::uint64_t n) { return n < 4 || n % 5 == 0; }

// Back to zero, as at process start. For tests that assert on which calls log.
void reset_telemetry_counters();

// A session as log lines show it: its first 8 characters (ids are ASCII).
constexpr std::string_view short_session_id(std::string_view id) { return id.substr(0, 8); }

// The line of a due read: "[db-telemetry] caller=<caller> session=<short id>
// window_req=<window_req> window_act=<rows> count=<rows> ~<text_bytes / 1024>KB <elapsed_ms>ms".
void log_read_telemetry(std::string_view caller, std::string_view session_id, std::string_view window_req,
                        std::size_t rows, std::size_t text_bytes, std::int64_t elapsed_ms);

}  // namespace qv::db
