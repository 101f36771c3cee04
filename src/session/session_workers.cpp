#include "session/session_workers.h"

#include <system_error>

namespace qv::session {

// Closed first: a worker that ends while the others are joined may start the next (a re-pass
// starts the one queued after it), which would grow the list as it is destroyed.
SessionWorkers::~SessionWorkers() { close(); }

void SessionWorkers::stop_all() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.request_stop();
    // The jthreads join as the vector goes.
}

void SessionWorkers::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    stop_all();
}

void SessionWorkers::begin_close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& w : workers_) w.thread.request_stop();
}

void SessionWorkers::check_fault(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (closed_ || (fault_ && fault_(name))) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void SessionWorkers::add(std::jthread thread, std::shared_ptr<std::atomic<bool>> done) {
    std::lock_guard lock(mutex_);
    workers_.push_back({std::move(thread), std::move(done)});
}

void SessionWorkers::reap() {
    std::vector<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load(std::memory_order_acquire)) {
                finished.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock: a returned worker is only unwinding its thread.
}

std::size_t SessionWorkers::running() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& w : workers_) n += w.done->load(std::memory_order_acquire) ? 0 : 1;
    return n;
}

void SessionWorkers::set_spawn_fault(std::function<bool(std::string_view)> fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
}

}  // namespace qv::session
