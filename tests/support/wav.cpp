#include "support/wav.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/le_array.h"

#include <gtest/gtest.h>

namespace qv::test {

namespace {

std::uint32_t wav_u32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::uint16_t wav_u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}

void wav_put(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// Layout: "RIFF" <u32 size> "WAVE", then chunks of <4-byte id><u32 LE length><payload, padded
// to even length>. "fmt " gives the format; "data" holds the samples.
Result<std::vector<float>> read_wav_16k_mono(const std::filesystem::path& file) {
    auto bytes = read_file(file);
    if (!bytes) return std::unexpected(bytes.error().context("read " + file.string()));
    std::string_view b = *bytes;
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
        return failf("{}: not a RIFF/WAVE file", file.string());
    bool format_ok = false;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        auto id = b.substr(at, 4);
        std::size_t len = wav_u32(b, at + 4);
        std::size_t body = at + 8;
        if (len > b.size() - body) len = b.size() - body;   // sox leaves a streaming length
        if (id == "fmt " && len >= 16) {
            format_ok = wav_u16(b, body) == 1 && wav_u16(b, body + 2) == 1 &&
                        wav_u32(b, body + 4) == 16000 && wav_u16(b, body + 14) == 16;
            if (!format_ok) return failf("{}: want 16-bit PCM mono 16 kHz", file.string());
        } else if (id == "data") {
            if (!format_ok) return failf("{}: data before format", file.string());
            auto data = b.substr(body, len - len % 2);
            return s16le_to_f32(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        }
        at = body + len + (len & 1);
    }
    return failf("{}: no data chunk", file.string());
}

std::vector<float> read_wav_pcm16(const std::filesystem::path& path) {
    auto samples = read_wav_16k_mono(path);
    return samples ? std::move(*samples) : std::vector<float>{};
}

Status write_wav_16k_mono(const std::filesystem::path& file, std::span<const float> samples) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out = "RIFF";
    wav_put(out, 36 + data_bytes, 4);
    out += "WAVEfmt ";
    wav_put(out, 16, 4);
    wav_put(out, 1, 2);           // PCM
    wav_put(out, 1, 2);           // mono
    wav_put(out, 16000, 4);
    wav_put(out, 16000 * 2, 4);   // bytes per second
    wav_put(out, 2, 2);           // bytes per frame
    wav_put(out, 16, 2);
    out += "data";
    wav_put(out, data_bytes, 4);
    out.reserve(out.size() + data_bytes);
    for (float x : samples) {
        const long v = std::lround(std::clamp(x, -1.0f, 1.0f) * 32768.0f);
        wav_put(out, static_cast<std::uint32_t>(static_cast<std::int16_t>(std::clamp(v, -32768L, 32767L))), 2);
    }
    return write_file_atomic(file, out);
}

std::filesystem::path looped_wav(const std::filesystem::path& source, double seconds, const std::filesystem::path& dir,
                                 const std::string& name) {
    const auto once = read_wav_pcm16(source);
    std::vector<float> out;
    const auto wanted = static_cast<std::size_t>(seconds * 16000.0);
    while (!once.empty() && out.size() < wanted) out.insert(out.end(), once.begin(), once.end());
    out.resize(wanted);
    EXPECT_TRUE(write_wav_16k_mono(dir / name, out));
    return dir / name;
}

}  // namespace qv::test
