// The pace of a failure line that can repeat many times a second (a write per audio chunk on a
// full disk): the first occurrence is written, later ones are counted, and at most one summary
// with the count is written per interval. A success ends the run and says how many failed.
//
// Not thread-safe: one owner, like the writer whose failures it paces.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qv {

class RepeatThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatThrottle(Clock::duration interval = std::chrono::seconds(5)) : interval_(interval) {}

    // What to write for a failure now.
    struct Failure {
        bool first = false;                  // the first of a run: write the line itself
        std::optional<std::uint64_t> since;  // else, when set: a summary of this many since the last line
    };
    Failure failed(Clock::time_point now) {
        ++total_;
        if (total_ == 1) {
            last_line_ = now;
            return {.first = true};
        }
        ++unreported_;
        if (now - last_line_ < interval_) return {};
        last_line_ = now;
        const auto n = unreported_;
        unreported_ = 0;
        return {.since = n};
    }

    // A success: the number of failures in the run it ends, or nullopt when none was failing.
    std::optional<std::uint64_t> succeeded() {
        if (total_ == 0) return std::nullopt;
        const auto n = total_;
        total_ = unreported_ = 0;
        return n;
    }

    bool failing() const { return total_ > 0; }

private:
    Clock::duration interval_;
    Clock::time_point last_line_{};
    std::uint64_t total_ = 0;
    std::uint64_t unreported_ = 0;
};

}  // namespace qv
