// Process-wide counters of the model calls: calls made, requests in flight and per-period
// rollups that the periodic memory and event logs read and reset. Lock-free atomics; any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv::llm {

inline std::atomic<std::uint64_t> STREAM_CALL_COUNT{0};
inline std::atomic<std::uint64_t> INFLIGHT_STREAM{0};
inline std::atomic<std::uint64_t> ROLLUP_PEAK_INFLIGHT_STREAM{0};
inline std::atomic<std::uint64_t> ROLLUP_STREAM_CALLS{0};
inline std::atomic<std::uint64_t> ROLLUP_STREAM_REQ_KB{0};
inline std::atomic<std::uint64_t> ROLLUP_STREAM_RESP_KB{0};
inline std::atomic<std::uint64_t> EMIT_CHAT_TOKEN{0};

inline std::atomic<std::uint64_t> LEGACY_CALL_COUNT{0};
inline std::atomic<std::uint64_t> INFLIGHT_GEN{0};
inline std::atomic<std::uint64_t> ROLLUP_PEAK_INFLIGHT_GEN{0};
inline std::atomic<std::uint64_t> ROLLUP_GEN_CALLS{0};
inline std::atomic<std::uint64_t> ROLLUP_GEN_REQ_KB{0};
inline std::atomic<std::uint64_t> ROLLUP_GEN_RESP_KB{0};

// Raises `peak` to `value` when that is higher.
inline void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
    auto seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace qv::llm
