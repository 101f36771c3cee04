// Captures the log lines written while it lives (they still go to standard error unless
// `quiet`). Tests assert on whole lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

class LogCapture {
public:
    explicit LogCapture(bool quiet = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Lines that start with `prefix` (for example "[db-telemetry]").
    std::vector<std::string> lines_starting(std::string_view prefix) const;
    bool contains(std::string_view whole_line) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int id_;
    bool quiet_;
};

}  // namespace qv::test
