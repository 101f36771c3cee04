#include "core/clock.h"

namespace qv {

std::int64_t Clock::now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_now().time_since_epoch()).count();
}

SystemClock& SystemClock::instance() {
    static SystemClock c;
    return c;
}

ManualClock::ManualClock()
    : steady_base_(std::chrono::steady_clock::now()), system_base_(std::chrono::system_clock::now()) {}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    return steady_base_ + std::chrono::nanoseconds(offset_ns_.load());
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
    return system_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::nanoseconds(offset_ns_.load()));
}

}  // namespace qv
