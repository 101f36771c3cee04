// The threads of recording sessions: the capture thread, the diarization thread, the audio
// loop and the capture watchdog of every session started since the program began. A
// session's threads end by themselves when the channels that feed or stop them close; the
// next session start joins the ones that have ended, and the owner's destruction asks the
// rest to stop and joins them.
// Nothing is detached.
//
// Thread rule: every member is safe from any thread; a worker must not destroy its owner.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread.h"

namespace qv::session {

class SessionWorkers {
public:
    SessionWorkers() = default;
    SessionWorkers(const SessionWorkers&) = delete;
    SessionWorkers& operator=(const SessionWorkers&) = delete;
    ~SessionWorkers();

    // Starts `fn(stop_token)` on a thread named `name`. Throws std::system_error when the
    // thread cannot be created.
    template <class F>
    void spawn(std::string name, F fn) {
        check_fault(name);
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto thread = spawn_named(std::move(name), [fn = std::move(fn), done](std::stop_token st) mutable {
            fn(st);
            done->store(true, std::memory_order_release);
        });
        add(std::move(thread), std::move(done));
    }
    // Joins the workers that have returned; the others keep running.
    void reap();
    // Asks every worker to stop and joins them all.
    void stop_all();
    // The program's exit (and the destructor): stop_all, and from then on spawn throws as if the
    // system refused the thread, so a start still running on another thread leaves nothing behind.
    void close();
    // The exit's first step: spawn throws from now on and every worker is asked to stop, none
    // joined yet (close joins them).
    void begin_close();
    // Workers that have not returned yet.
    std::size_t running() const;

    // Makes spawn throw for the names it answers true for, as if the system refused a thread.
    void set_spawn_fault(std::function<bool(std::string_view name)> fault);

private:
    void check_fault(std::string_view name);
    void add(std::jthread thread, std::shared_ptr<std::atomic<bool>> done);

    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    mutable std::mutex mutex_;
    std::vector<Worker> workers_;
    std::function<bool(std::string_view)> fault_;
    bool closed_ = false;
};

}  // namespace qv::session
