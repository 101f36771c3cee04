// Shared by the capture latency benchmarks: the benchmark program runs itself a second time as
// a fake capture helper that writes blocks of silence in real time, each block starting with
// its write time (steady clock nanoseconds in its first four samples), so the consumer can
// tell how long a block took to reach it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/fd_io.h"

namespace qv::bench {

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes `blocks` blocks of `block_samples` samples to standard output, one every `period`.
inline int run_stamp_writer(std::size_t block_samples, int blocks, std::chrono::milliseconds period) {
    std::vector<std::int16_t> block(block_samples, 0);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < blocks; ++i) {
        std::this_thread::sleep_until(next);
        next += period;
        std::int64_t t = now_ns();
        std::memcpy(block.data(), &t, sizeof t);
        if (!write_all(STDOUT_FILENO, {reinterpret_cast<const char*>(block.data()), block.size() * 2})) return 1;
    }
    return 0;
}

inline double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace qv::bench
