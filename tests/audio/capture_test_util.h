// Shared by the capture tests: fake helper scripts, tones, WAV files and the frequency checks.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace qv::test {

// An executable shell script with `body` after the #! line.
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

inline std::vector<float> tone(double freq_hz, double rate_hz, std::size_t n, double amplitude = 0.5) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate_hz));
    return out;
}

// Amplitude of the `freq_hz` component of `x` (a full-scale sine of that frequency gives 1).
template <class T>
double tone_amplitude(std::span<const T> x, double freq_hz, double rate_hz, double scale = 1.0) {
    double re = 0, im = 0;
    const double w = 2.0 * std::numbers::pi * freq_hz / rate_hz;
    for (std::size_t i = 0; i < x.size(); ++i) {
        re += static_cast<double>(x[i]) / scale * std::cos(w * static_cast<double>(i));
        im -= static_cast<double>(x[i]) / scale * std::sin(w * static_cast<double>(i));
    }
    return x.empty() ? 0.0 : 2.0 * std::hypot(re, im) / static_cast<double>(x.size());
}

// The strongest frequency between `lo` and `hi` Hz in steps of `step` Hz.
template <class T>
double dominant_frequency(std::span<const T> x, double rate_hz, double lo = 50, double hi = 4000, double step = 5) {
    double best = lo, best_amp = -1;
    for (double f = lo; f <= hi; f += step) {
        double a = tone_amplitude(x, f, rate_hz);
        if (a > best_amp) {
            best_amp = a;
            best = f;
        }
    }
    return best;
}

template <class T>
double rms(std::span<const T> x, double scale = 1.0) {
    double s = 0;
    for (auto v : x) s += (static_cast<double>(v) / scale) * (static_cast<double>(v) / scale);
    return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

// The loudest `len` samples of 16-bit audio, starts tried every `step` samples, with their RMS
// (full scale 1). Audio shorter than `len` gives its start and RMS 0.
struct LoudestStretch {
    std::span<const std::int16_t> samples;
    double rms = 0;
};
inline LoudestStretch loudest_stretch(std::span<const std::int16_t> pcm, std::size_t len, std::size_t step) {
    LoudestStretch out{pcm.first(std::min(len, pcm.size()))};
    for (std::size_t at = 0; at + len <= pcm.size(); at += step) {
        double r = rms(pcm.subspan(at, len), 32768.0);
        if (r > out.rms) out = {pcm.subspan(at, len), r};
    }
    return out;
}

// A 16-bit PCM WAV file.
inline void write_wav(const std::filesystem::path& path, int rate, int channels, std::span<const std::int16_t> samples) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    f.write("RIFF", 4);
    u32(36 + data_bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * channels * 2));
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    f.write("data", 4);
    u32(data_bytes);
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data_bytes));
}

}  // namespace qv::test
