#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/switches.h"
#include "core/text.h"

namespace qv {
namespace {

struct LogObservers {
    std::shared_mutex mutex;
    std::map<int, std::function<void(std::string_view)>> observers;
    int next_id = 1;
};

LogObservers& log_observers() {
    static LogObservers o;
    return o;
}

std::atomic<bool> g_log_to_stderr{true};
std::atomic<bool> g_have_observers{false};

}  // namespace

void log_line(std::string_view raw) {
    // Lines carry text from outside (file contents, parser messages, replies): escaped, a line
    // stays one line and cannot send a terminal control sequences.
    const std::string escaped = escape_for_log(raw);
    const std::string_view line = escaped;
    if (g_log_to_stderr.load(std::memory_order_relaxed)) {
        std::string buf;
        buf.reserve(line.size() + 1);
        buf.append(line);
        buf.push_back('\n');
        const char* p = buf.data();
        std::size_t left = buf.size();
        while (left > 0) {
            ssize_t n = ::write(STDERR_FILENO, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (g_have_observers.load(std::memory_order_acquire)) {
        auto& o = log_observers();
        std::shared_lock lock(o.mutex);
        for (auto& [id, fn] : o.observers) fn(line);
    }
}

bool debug_enabled() { return switches<CoreSwitches>().debug; }

int add_log_observer(std::function<void(std::string_view)> observer) {
    auto& o = log_observers();
    std::unique_lock lock(o.mutex);
    int id = o.next_id++;
    o.observers.emplace(id, std::move(observer));
    g_have_observers.store(true, std::memory_order_release);
    return id;
}

void remove_log_observer(int id) {
    auto& o = log_observers();
    std::unique_lock lock(o.mutex);
    o.observers.erase(id);
    g_have_observers.store(!o.observers.empty(), std::memory_order_release);
}

void set_log_to_stderr(bool enabled) { g_log_to_stderr.store(enabled); }

}  // namespace qv
