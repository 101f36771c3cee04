// Named threads. Only work that the design names runs on its own thread; everything else is a
// task on the runtime. The OS keeps 15 bytes of a thread name, so longer names are trimmed
// there; log lines use the full name.
#pragma once

#include <pthread.h>

#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace qv {

void set_current_thread_name(const std::string& name);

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
