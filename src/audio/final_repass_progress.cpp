#include "audio/final_repass_progress.h"

#include <algorithm>

#include "core/time.h"

namespace qv::audio {

namespace {
thread_local std::shared_ptr<FinalRepassProgress> final_repass_current;
}  // namespace

void FinalRepassProgress::heartbeat(std::string phase) {
    {
        std::lock_guard lock(mutex_);
        phase_ = std::move(phase);
    }
    sequence_.fetch_add(1, std::memory_order_acq_rel);
    const auto now = std::max<std::int64_t>(epoch_millis_now(), 0);
    last_heartbeat_ms_.store(static_cast<std::uint64_t>(now), std::memory_order_release);
}

std::string FinalRepassProgress::phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

namespace final_repass_progress {

void heartbeat_current(std::string phase) {
    if (final_repass_current) final_repass_current->heartbeat(std::move(phase));
}

ScopedCurrentProgress::ScopedCurrentProgress(std::shared_ptr<FinalRepassProgress> progress)
    : previous_(std::exchange(final_repass_current, std::move(progress))) {}

ScopedCurrentProgress::~ScopedCurrentProgress() {
    final_repass_current = std::move(previous_);
}

}  // namespace final_repass_progress

}  // namespace qv::audio
