// Process-wide counters of the model calls: the call numbers that pick which calls log their
// memory, beside the gauges and rollups of llm_rollups.h, and the gauge's hold on one call in
// flight. Lock-free atomics; any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "llm/llm_rollups.h"

namespace qv::llm {

inline std::atomic<std::uint64_t> STREAM_CALL_COUNT{0};
inline std::atomic<std::uint64_t> LEGACY_CALL_COUNT{0};

// Raises `peak` to `value` when that is higher.
inline void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
    auto seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

// One call in flight for the scope: counted on `gauge`, which raises `peak`.
class InflightCall {
public:
    InflightCall(std::atomic<std::uint64_t>& gauge, std::atomic<std::uint64_t>& peak) : gauge_(gauge) {
        gauge_.fetch_add(1);
        raise_peak(peak, gauge_.load());
    }
    ~InflightCall() { gauge_.fetch_sub(1); }
    InflightCall(const InflightCall&) = delete;
    InflightCall& operator=(const InflightCall&) = delete;

private:
    std::atomic<std::uint64_t>& gauge_;
};

}  // namespace qv::llm
