// Named threads. Only work that the design names runs on its own thread; everything else is a
// task on the runtime. The OS keeps 15 bytes of a thread name, so longer names are trimmed
// there; log lines use the full name.
#pragma once

#include <pthread.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace qv {

void set_current_thread_name(const std::string& name);

// Sleeps for `d` unless a stop is requested meanwhile, which ends the sleep at once. False when
// stopped.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds d);

// Starts `fn` on a std::jthread named `name`. `fn` may take a std::stop_token. The returned
// jthread requests stop and joins when destroyed: nothing is detached.
template <class F>
std::jthread spawn_named(std::string name, F&& fn) {
    return std::jthread([name = std::move(name), fn = std::forward<F>(fn)](std::stop_token st) mutable {
        set_current_thread_name(name);
        if constexpr (std::is_invocable_v<F&, std::stop_token>) fn(st);
        else fn();
    });
}

}  // namespace qv
