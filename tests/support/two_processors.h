// Pins the calling thread to at most two of the processors it may use, so a whisper engine made
// or used under it picks two decoder threads: ggml's threads spin while they wait, and six of
// them on a busy machine stall. The old mask comes back on destruction.
#pragma once

#include <sched.h>

namespace qv::test {

class TwoProcessors {
public:
    TwoProcessors() {
        sched_getaffinity(0, sizeof(saved_), &saved_);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &two);
                ++kept;
            }
        sched_setaffinity(0, sizeof(two), &two);
    }
    ~TwoProcessors() { sched_setaffinity(0, sizeof(saved_), &saved_); }

private:
    cpu_set_t saved_;
};

}  // namespace qv::test
