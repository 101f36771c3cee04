/*
 * Names the calling thread for the OS, and sleeps until the time is up or a stop is requested.
 */
#include "core/thread.h"

#include <condition_variable>
#include <mutex>

namespace qv {

void set_current_thread_name(const std::string& name) {
    std::string os_name = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so a spurious wake-up just waits on.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace qv
