// Figures of the model calls for the memory watch's 30-second summary. The engine adds to the
// rollups after each finished call (request and response sizes in whole kilobytes) and raises
// the peaks when a call starts; the gauges count the calls in flight. The memory watch swaps
// the rollups to 0 and only reads the gauges.
// Thread rule: atomics; producers on any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv::llm {

inline std::atomic<std::uint64_t> INFLIGHT_GEN{0};
inline std::atomic<std::uint64_t> INFLIGHT_STREAM{0};

inline std::atomic<std::uint64_t> ROLLUP_GEN_CALLS{0};
inline std::atomic<std::uint64_t> ROLLUP_GEN_REQ_KB{0};
inline std::atomic<std::uint64_t> ROLLUP_GEN_RESP_KB{0};
inline std::atomic<std::uint64_t> ROLLUP_PEAK_INFLIGHT_GEN{0};

inline std::atomic<std::uint64_t> ROLLUP_STREAM_CALLS{0};
inline std::atomic<std::uint64_t> ROLLUP_STREAM_REQ_KB{0};
inline std::atomic<std::uint64_t> ROLLUP_STREAM_RESP_KB{0};
inline std::atomic<std::uint64_t> ROLLUP_PEAK_INFLIGHT_STREAM{0};

}  // namespace qv::llm
