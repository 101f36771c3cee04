// Sample conversion and the format line of loopgrab, kept apart from the capture loop so the
// tests can reach them. Header-only: loopgrab links nothing of ours.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace loopgrab {

// Float samples to signed 16-bit little-endian bytes, appended to `out`. Trailing bytes that
// do not make a whole float are dropped. The comparisons are written so that NaN and +inf
// become full scale, -inf negative full scale; the scale is 32767, so -32768 never occurs.
inline void append_f32_as_s16le(const unsigned char* data, std::size_t length, std::string& out) {
    const std::size_t count = length / 4;
    out.reserve(out.size() + count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        float x;
        std::memcpy(&x, data + i * 4, 4);
        float m = x < 1.0f ? x : 1.0f;
        float c = m >= -1.0f ? m : -1.0f;
        auto s = static_cast<std::int16_t>(c * 32767.0f);
        auto u = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
}

// A double in its shortest round-trip form, always with a fractional part ("16000.0").
inline std::string shortest_with_fraction(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

struct StreamFormat {
    double sample_rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits_per_channel = 0;
    bool is_float = false;
    bool non_interleaved = false;
    std::uint32_t bytes_per_frame = 0;
};

// Written once, before the samples of the first buffer: the PulseAudio stream format it reads.
inline std::string format_line(const StreamFormat& f) {
    return "[sys-helper] pa_sample_spec sampleRate=" + shortest_with_fraction(f.sample_rate) +
           " channels=" + std::to_string(f.channels) +
           " bitsPerChannel=" + std::to_string(f.bits_per_channel) +
           " float=" + (f.is_float ? "true" : "false") +
           " nonInterleaved=" + (f.non_interleaved ? "true" : "false") +
           " bytesPerFrame=" + std::to_string(f.bytes_per_frame) + "\n";
}

}  // namespace loopgrab
