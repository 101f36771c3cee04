// Repeatable noise for the boundary detectors' synthetic token streams.
#pragma once

#include <cstdint>

namespace qv::diarization::detector_test {

// Values in [-1, 1) from a fixed linear congruential sequence, the same on every machine.
class Noise {
public:
    explicit Noise(std::uint32_t seed) : state_(seed) {}
    float next() {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f;
    }

private:
    std::uint32_t state_;
};

}  // namespace qv::diarization::detector_test
