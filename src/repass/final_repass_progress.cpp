/*
 * Keeps the worker's phase, heartbeat count, last heartbeat time, running decodes and latest
 * estimate, and turns them into a snapshot for another thread. The counters and the heartbeat time
 * are atomics, while the phase and the estimate share one mutex. Ages are differences of
 * wall-clock readings, held at 0 when the clock steps back.
 */
#include "repass/final_repass_progress.h"

#include <algorithm>
#include <chrono>

#include "core/clock.h"
#include "core/log.h"
#include "db/telemetry.h"

namespace qv::repass {

FinalRepassProgress::FinalRepassProgress(std::string session_id, const Clock* clock)
    : session_id_(std::move(session_id)), clock_(clock ? clock : &SystemClock::instance()) {
    // Without this stamp the first snapshot would measure idle time from the epoch and look
    // stalled at once.
    last_heartbeat_ms_.store(wall_ms(), std::memory_order_release);
}

std::uint64_t FinalRepassProgress::wall_ms() const {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->system_now().time_since_epoch()).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
}

void FinalRepassProgress::heartbeat(std::string phase) {
    // The phase trail of a re-pass, for a run that must be followed step by step.
    QV_DEBUG("[final-repass] phase=\"{}\" seq={} session={}", phase, sequence_.load(std::memory_order_acquire) + 1,
             db::short_session_id(session_id_));
    {
        std::lock_guard lock(mutex_);
        phase_ = std::move(phase);
    }
    sequence_.fetch_add(1, std::memory_order_acq_rel);
    last_heartbeat_ms_.store(wall_ms(), std::memory_order_release);
}

void FinalRepassProgress::still_working() {
    sequence_.fetch_add(1, std::memory_order_acq_rel);
    last_heartbeat_ms_.store(wall_ms(), std::memory_order_release);
}

void FinalRepassProgress::decoding(bool running) {
    // Calls must come in pairs: a missing `false` keeps the count above 0, and the supervisor then
    // never applies its idle limit.
    decodes_.fetch_add(running ? 1 : -1, std::memory_order_acq_rel);
    still_working();
}

// Not a heartbeat: a new estimate leaves the idle time running. Both fields change under one lock,
// so a reader never pairs a new estimate with an old time.
void FinalRepassProgress::expect_remaining(double seconds) {
    const std::uint64_t now = wall_ms();
    std::lock_guard lock(mutex_);
    remaining_s_ = std::max(seconds, 0.0);
    estimate_ms_ = now;
}

std::string FinalRepassProgress::phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

FinalRepassSnapshot FinalRepassProgress::snapshot() const {
    const std::uint64_t last = last_heartbeat_ms();
    const std::uint64_t now = wall_ms();
    FinalRepassSnapshot out{phase(), now > last ? now - last : 0, heartbeat_sequence()};
    out.decoding = decodes_.load(std::memory_order_acquire) > 0;
    // Taken only after `phase()` above has released the same mutex, which is not recursive.
    std::lock_guard lock(mutex_);
    out.remaining_s = remaining_s_;
    // An estimate made at 100000 ms and read at 130000 ms is 30000 ms old; one stamped after `now`
    // was read gives 0.
    out.estimate_age_ms = remaining_s_ && now > estimate_ms_ ? now - estimate_ms_ : 0;
    return out;
}

}  // namespace qv::repass
