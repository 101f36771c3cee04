/*
 * Registers an observer with the logger for the object's lifetime and keeps a copy of each line it
 * is handed. One mutex guards the lines, since logging and reading may happen on different
 * threads.
 */
#include "support/log_capture.h"

#include "core/log.h"

namespace qv::test {

LogCapture::LogCapture(bool quiet) : quiet_(quiet) {
    id_ = qv::add_log_observer([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
    if (quiet_) qv::set_log_to_stderr(false);
}

LogCapture::~LogCapture() {
    // The observer holds `this`, so it is removed before the members it writes to are destroyed.
    qv::remove_log_observer(id_);
    if (quiet_) qv::set_log_to_stderr(true);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::lines_starting(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& l : lines_)
        if (std::string_view(l).starts_with(prefix)) out.push_back(l);
    return out;
}

bool LogCapture::contains(std::string_view whole_line) const {
    std::lock_guard lock(mutex_);
    for (auto& l : lines_)
        if (l == whole_line) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace qv::test
