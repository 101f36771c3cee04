// A process-wide callback that the start-up installs and any thread calls, for a lower library
// that reports to a higher one. Replacing it never waits for a call in flight (the caller holds
// its own reference), and an empty slot drops the call.
//
// Thread rule: set and call from any thread; the callback runs on the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace qv {

template <class... Args>
class CallbackSlot {
public:
    using Callback = std::function<void(Args...)>;

    void set(Callback callback) {
        auto next = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
        std::lock_guard lock(mutex_);
        callback_ = std::move(next);
    }
    void operator()(Args... args) const {
        std::shared_ptr<const Callback> callback;
        {
            std::lock_guard lock(mutex_);
            callback = callback_;
        }
        if (callback) (*callback)(std::forward<Args>(args)...);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Callback> callback_;
};

}  // namespace qv
