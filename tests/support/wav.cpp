#include "support/wav.h"

#include <cstdint>
#include <span>
#include <string_view>

#include "core/fs.h"
#include "core/le_array.h"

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

}  // namespace qv::test
