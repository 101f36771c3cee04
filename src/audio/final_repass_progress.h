// Progress record of the post-meeting final re-pass, and the per-thread slot through which any
// code running on the re-pass worker thread reports its phase without being handed the record.
//
//   auto progress = std::make_shared<FinalRepassProgress>();
//   final_repass_progress::with_progress(progress, [&] { run_pass(); });   // inside: heartbeat_current("phase n/m")
//
// Thread rule: a record is shared by the worker and its supervisor; heartbeat and the readers
// are safe from any thread. The slot is the calling thread's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qv::audio {

class FinalRepassProgress {
public:
    // Replaces the phase text, counts one heartbeat and stamps the wall-clock time.
    void heartbeat(std::string phase);

    std::string phase() const;
    std::uint64_t heartbeat_sequence() const { return sequence_.load(std::memory_order_acquire); }
    // Milliseconds since the Unix epoch of the last heartbeat (0 before the epoch or before
    // the first heartbeat).
    std::uint64_t last_heartbeat_ms() const { return last_heartbeat_ms_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mutex_;
    std::string phase_ = "spawned";
    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<std::uint64_t> last_heartbeat_ms_{0};
};

namespace final_repass_progress {

// Heartbeats the calling thread's current record with `phase`; without one, does nothing.
void heartbeat_current(std::string phase);

// Swaps `progress` into the calling thread's slot and puts the old content back on leaving.
class ScopedCurrentProgress {
public:
    explicit ScopedCurrentProgress(std::shared_ptr<FinalRepassProgress> progress);
    ~ScopedCurrentProgress();
    ScopedCurrentProgress(const ScopedCurrentProgress&) = delete;
    ScopedCurrentProgress& operator=(const ScopedCurrentProgress&) = delete;

private:
    std::shared_ptr<FinalRepassProgress> previous_;
};

// Runs `body` with `progress` as the calling thread's current record, restoring the previous
// one afterwards, also when `body` throws. Returns what `body` returns.
template <class F>
decltype(auto) with_progress(std::shared_ptr<FinalRepassProgress> progress, F&& body) {
    ScopedCurrentProgress scope(std::move(progress));
    return std::forward<F>(body)();
}

}  // namespace final_repass_progress

}  // namespace qv::audio
