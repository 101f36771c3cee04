// Progress record of one post-meeting final re-pass: shared by the worker, which heartbeats its
// phase into it (directly or through the per-thread slot of audio/final_repass_progress.h), and
// the supervisor, which reads a snapshot to tell a stalled worker from a slow one.
//
//   auto progress = std::make_shared<FinalRepassProgress>(session_id);
//   audio::final_repass_progress::with_progress(progress, [&] { run_pass(); });
//   progress->snapshot().idle_ms   // from the supervisor thread
//
// Thread rule: every member is safe from any thread. Until the first heartbeat, idle time counts
// from the record's creation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "audio/final_repass_progress.h"

namespace qv {
class Clock;
}

namespace qv::repass {

struct FinalRepassSnapshot {
    std::string phase;
    std::uint64_t idle_ms = 0;   // never negative: a clock that went back gives 0
    std::uint64_t sequence = 0;
    bool decoding = false;       // a speech decode is running
    // The decodes' own estimate of the seconds they still need, and how long ago it was made;
    // none before their first window is done.
    std::optional<double> remaining_s;
    std::uint64_t estimate_age_ms = 0;
};

class FinalRepassProgress final : public audio::RepassHeartbeat {
public:
    // `clock` (the wall clock by default) must outlive the record.
    explicit FinalRepassProgress(std::string session_id, const Clock* clock = nullptr);

    // Replaces the phase text, counts one heartbeat and stamps the wall-clock time.
    void heartbeat(std::string phase) override;
    // Counts one heartbeat and stamps the time; the phase stays.
    void still_working() override;
    // Decodes may nest (a decode inside a stage that counts as one); any running counts.
    void decoding(bool running) override;
    void expect_remaining(double seconds) override;

    const std::string& session_id() const { return session_id_; }
    std::string phase() const;
    std::uint64_t heartbeat_sequence() const { return sequence_.load(std::memory_order_acquire); }
    // Milliseconds since the Unix epoch of the last heartbeat or of the creation (0 before the
    // epoch).
    std::uint64_t last_heartbeat_ms() const { return last_heartbeat_ms_.load(std::memory_order_acquire); }
    FinalRepassSnapshot snapshot() const;

private:
    std::uint64_t wall_ms() const;

    const std::string session_id_;
    const Clock* clock_;
    mutable std::mutex mutex_;
    std::string phase_ = "spawned";
    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<std::uint64_t> last_heartbeat_ms_{0};
    std::atomic<int> decodes_{0};
    std::optional<double> remaining_s_;   // guarded by mutex_, as is the next
    std::uint64_t estimate_ms_ = 0;
};

}  // namespace qv::repass
