// A clock seam: code whose behaviour depends on elapsed time takes a Clock so tests can drive
// time by hand instead of sleeping. SystemClock is the real one; ManualClock only moves when
// told to. Thread rule: both are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>

namespace qv {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    virtual std::chrono::system_clock::time_point system_now() const = 0;
    std::int64_t now_ms() const;   // steady milliseconds, for deadlines
};

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now();
    }
    std::chrono::system_clock::time_point system_now() const override {
        return std::chrono::system_clock::now();
    }
    static SystemClock& instance();
};

class ManualClock final : public Clock {
public:
    ManualClock();
    std::chrono::steady_clock::time_point steady_now() const override;
    std::chrono::system_clock::time_point system_now() const override;
    void advance(std::chrono::nanoseconds d) { offset_ns_.fetch_add(d.count()); }

private:
    std::chrono::steady_clock::time_point steady_base_;
    std::chrono::system_clock::time_point system_base_;
    std::atomic<std::int64_t> offset_ns_{0};
};

}  // namespace qv
