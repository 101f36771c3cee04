/*
 * Remembers the newest non-empty lines the user sent, in one process-wide store behind a mutex,
 * and answers whether a given line is among them. A queue fixes which line leaves first, and a map
 * of counts makes the lookup quick.
 */
#include "agent/user_messages.h"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/text.h"

namespace qv::agent {
namespace {

// Invariant: a line's count equals its copies in `order`, and no count is zero.
struct RememberedLines {
    std::mutex mutex;
    std::deque<std::string> order;                          // oldest first
    std::unordered_map<std::string, std::size_t> counts;   // a line sent twice stays for its newer copy
};

RememberedLines& remembered() {
    static RememberedLines lines;
    return lines;
}

std::string_view user_line_of(std::string_view line) {
    return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

}  // namespace

void remember_user_message(std::string_view message) {
    auto& r = remembered();
    std::lock_guard lock(r.mutex);
    for (auto line : split_lines(message)) {
        line = user_line_of(line);
        if (line.empty()) continue;
        r.order.emplace_back(line);
        ++r.counts[r.order.back()];
        if (r.order.size() <= kRememberedUserLines) continue;
        auto oldest = r.counts.find(r.order.front());
        // A line held twice drops from 2 to 1 and stays known.
        if (--oldest->second == 0) r.counts.erase(oldest);
        r.order.pop_front();
    }
}

bool user_sent_line(std::string_view line) {
    auto& r = remembered();
    std::lock_guard lock(r.mutex);
    return r.counts.contains(std::string(user_line_of(line)));
}

}  // namespace qv::agent
