/*
 * Keeps timers in an unsorted list and, on advance(), repeatedly picks the earliest live one,
 * moves the clock to its deadline and runs it. With timers due at 10 and 30 ms, advancing by 25
 * runs the first at 10 and stops at 25.
 */
#include "support/manual_timers.h"

#include <algorithm>

namespace qv::test {

TaskHandle ManualTimers::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto cancelled = std::make_shared<bool>(false);
    timers_.push_back({now_ + delay, next_order_++, std::move(fn), cancelled});
    return TaskHandle(std::make_shared<std::function<void()>>([cancelled] { *cancelled = true; }));
}

void ManualTimers::advance(std::chrono::milliseconds by) {
    const auto until = now_ + by;
    for (;;) {
        // Repeated each round, because a callback may cancel a timer that is still waiting.
        std::erase_if(timers_, [](const Timer& t) { return *t.cancelled; });
        auto next = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next == timers_.end() || next->due > until) break;
        // Taken out of the list before it runs, since its callback may call schedule() and
        // reallocate `timers_`.
        Timer timer = std::move(*next);
        timers_.erase(next);
        clock.advance(timer.due - now_);
        now_ = timer.due;
        timer.fn();
    }
    clock.advance(until - now_);
    now_ = until;
}

std::chrono::milliseconds ManualTimers::elapsed() const { return now_; }

std::size_t ManualTimers::pending() const {
    return std::count_if(timers_.begin(), timers_.end(), [](const Timer& t) { return !*t.cancelled; });
}

}  // namespace qv::test
