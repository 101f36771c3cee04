// A multi-producer, single-consumer channel: the hand-over between threads that produce items
// (capture pumps, readers) and the one thread that consumes them. Unbounded unless made with a
// capacity; sending never waits either way.
//
//   auto [tx, rx] = qv::make_channel<Chunk>();
//   tx.send(chunk);                 // never blocks; false once the receiver is gone
//   auto next = rx.recv();          // blocks; RecvError::Disconnected after the last item
//
//   auto [etx, erx] = qv::make_channel<Event>(1024);
//   if (!etx.try_send(ev)) ...      // TrySendError::Full or ::Closed; the item is dropped
//
// The channel is disconnected for the receiver once every Sender is gone (or the receiver
// closed it) and every queued item was taken. Senders are copyable and may be used from any
// thread; the Receiver is move-only and belongs to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace qv {

enum class RecvError { Empty, Timeout, Disconnected };
enum class TrySendError { Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::deque<T> items;
    std::size_t capacity = 0;   // 0: unbounded
    int senders = 0;
    bool receiver_alive = true;
    bool closed = false;

    bool ended() const { return senders == 0 || closed; }
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // False (and the item dropped) when the receiver is gone, closed the channel, or a bounded
    // channel is full.
    bool send(T item) const { return try_send(std::move(item)).has_value(); }

    // Never waits: a full or closed channel drops the item and says which.
    std::expected<void, TrySendError> try_send(T item) const {
        if (!s_) return std::unexpected(TrySendError::Closed);
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->receiver_alive || s_->closed) return std::unexpected(TrySendError::Closed);
            if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return std::unexpected(TrySendError::Full);
            s_->items.push_back(std::move(item));
        }
        s_->ready.notify_one();
        return {};
    }

    // Drops this sender; the last one to go disconnects the channel.
    void reset() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard lock(s_->mutex);
            last = --s_->senders == 0;
        }
        if (last) s_->ready.notify_all();
        s_.reset();
    }

    explicit operator bool() const { return s_ != nullptr; }

private:
    void attach() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(s_->mutex);
        return take_locked(RecvError::Empty);
    }

    std::expected<T, RecvError> recv() {
        std::unique_lock lock(s_->mutex);
        s_->ready.wait(lock, [&] { return !s_->items.empty() || s_->ended(); });
        return take_locked(RecvError::Disconnected);
    }

    // Like recv(), but a stop request also ends the wait: RecvError::Empty when nothing was
    // queued.
    std::expected<T, RecvError> recv(std::stop_token stop) {
        std::unique_lock lock(s_->mutex);
        s_->ready.wait(lock, stop, [&] { return !s_->items.empty() || s_->ended(); });
        return take_locked(RecvError::Empty);
    }

    std::expected<T, RecvError> recv_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(s_->mutex);
        s_->ready.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->ended(); });
        return take_locked(RecvError::Timeout);
    }

    // Waits until an item is queued or the channel is disconnected, without taking anything;
    // false on timeout or when `stop` was requested.
    bool wait_for(std::chrono::nanoseconds timeout, std::stop_token stop = {}) {
        std::unique_lock lock(s_->mutex);
        return s_->ready.wait_for(lock, stop, timeout, [&] { return !s_->items.empty() || s_->ended(); });
    }

    // Refuses further sends; items already queued can still be taken.
    void close() {
        {
            std::lock_guard lock(s_->mutex);
            s_->closed = true;
        }
        s_->ready.notify_all();
    }

    explicit operator bool() const { return s_ != nullptr; }

private:
    std::expected<T, RecvError> take_locked(RecvError when_empty) {
        if (!s_->items.empty()) {
            T item = std::move(s_->items.front());
            s_->items.pop_front();
            return item;
        }
        if (s_->ended()) return std::unexpected(RecvError::Disconnected);
        return std::unexpected(when_empty);
    }
    void release() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        s_->receiver_alive = false;
        s_->items.clear();
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// `capacity` 0 makes the channel unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
    auto s = std::make_shared<detail::ChannelState<T>>();
    s->capacity = capacity;
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qv
