// Pins the calling thread to the one processor it runs on, so a whisper engine made or used
// under it decodes on a single thread: with two or more, ggml's threads spin at every step for a
// partner that a loaded machine has not scheduled, and a decode of a second can take minutes.
// Threads started under it keep the mask; the caller's old mask comes back on destruction.
#pragma once

#include <sched.h>

namespace qv::test {

class OneProcessor {
public:
    OneProcessor() {
        sched_getaffinity(0, sizeof(saved_), &saved_);
        // The processor it is on, not the first of the mask: every test pinned so would share that.
        int cpu = sched_getcpu();
        if (cpu < 0 || !CPU_ISSET(cpu, &saved_))
            for (cpu = 0; cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &saved_); ++cpu) {
            }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof(one), &one);
    }
    ~OneProcessor() { sched_setaffinity(0, sizeof(saved_), &saved_); }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

private:
    cpu_set_t saved_;
};

}  // namespace qv::test
