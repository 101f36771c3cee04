// Synthetic 16 kHz test signals for the acoustic analysis tests and benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstddef>
#include <numbers>
#include <vector>

namespace qv::audio::test {

// amplitude · sin(2π·hz·i/16000), starting at phase 0.
inline std::vector<float> sine(double hz, std::size_t n, double amplitude = 0.5) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
    }
    return out;
}

// A vowel-like signal: an impulse train at `f0_hz` through a cascade of two-pole resonators at
// the given formant frequencies (bandwidth 80 Hz each), scaled to a peak of 0.5.
inline std::vector<float> vowel(double f0_hz, std::vector<double> formants_hz, std::size_t n) {
    std::vector<double> x(n, 0.0);
    const double period = 16000.0 / f0_hz;
    for (double t = 0; t < static_cast<double>(n); t += period) x[static_cast<std::size_t>(t)] = 1.0;
    for (double f : formants_hz) {
        const double r = std::exp(-std::numbers::pi * 80.0 / 16000.0);
        const double a1 = -2.0 * r * std::cos(2.0 * std::numbers::pi * f / 16000.0), a2 = r * r;
        double y1 = 0, y2 = 0;
        for (auto& v : x) {
            const double y = v - a1 * y1 - a2 * y2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(0.5 * x[i] / peak);
    return out;
}

// Speech-like audio with pitch glides, silences and noise, so every kind of frame occurs.
inline std::vector<float> mixed_session(std::size_t n) {
    std::vector<float> x(n);
    std::uint32_t seed = 12345;
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
        const double t = static_cast<double>(i) / 16000.0;
        const double hz = 120.0 + 60.0 * std::sin(t * 0.7);
        phase += 2.0 * std::numbers::pi * hz / 16000.0;
        const bool speaking = std::fmod(t, 3.0) < 2.2;
        x[i] = static_cast<float>((speaking ? 0.3 * std::sin(phase) + 0.1 * std::sin(3 * phase) : 0.0) + noise);
    }
    return x;
}

}  // namespace qv::audio::test
