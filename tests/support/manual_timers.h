// Timers on a ManualClock, for code that schedules its next run through an injected function:
// schedule() records a deadline; advance() moves the clock and runs whatever came due on the way,
// in deadline order, including timers those runs set. Nothing runs on another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "core/runtime.h"

namespace qv::test {

class ManualTimers {
public:
    ManualClock clock;

    TaskHandle schedule(std::chrono::milliseconds delay, std::function<void()> fn);
    void advance(std::chrono::milliseconds by);
    // Since construction.
    std::chrono::milliseconds elapsed() const;
    std::size_t pending() const;

private:
    struct Timer {
        std::chrono::milliseconds due;
        std::uint64_t order;
        std::function<void()> fn;
        std::shared_ptr<bool> cancelled;
    };
    std::vector<Timer> timers_;
    std::chrono::milliseconds now_{0};
    std::uint64_t next_order_ = 0;
};

}  // namespace qv::test
