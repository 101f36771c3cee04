// A heartbeat target for tests of code that reports re-pass phases: keeps the last phase and
// counts the heartbeats.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "audio/final_repass_progress.h"

namespace qv::test {

class PhaseRecorder final : public audio::RepassHeartbeat {
public:
    void heartbeat(std::string phase) override {
        std::lock_guard lock(mutex_);
        phase_ = std::move(phase);
        ++sequence_;
    }
    std::string phase() const {
        std::lock_guard lock(mutex_);
        return phase_;
    }
    std::uint64_t heartbeat_sequence() const { return sequence_.load(); }

private:
    mutable std::mutex mutex_;
    std::string phase_ = "spawned";
    std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace qv::test
