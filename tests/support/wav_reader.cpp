#include "support/wav_reader.h"

#include <cstdint>
#include <cstring>

#include "core/fs.h"
#include "core/le_array.h"

namespace qv::test {
namespace {

template <class T>
T wav_field(const std::string& b, std::size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);   // little-endian host (core/le_array.h)
    return v;
}

}  // namespace

// Layout: "RIFF" <u32 size> "WAVE", then chunks of <4-byte id><u32 LE length><payload, padded
// to an even length>; "fmt " gives format 1 (PCM), channels, rate and bits; "data" the samples.
Result<WavAudio> read_wav_pcm16(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error().context("read wav " + path.string()));
    const std::string& b = *bytes;
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        return fail("not a RIFF/WAVE file: " + path.string());
    WavAudio out;
    int bits = 0;
    bool have_fmt = false;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        const std::size_t len = wav_field<std::uint32_t>(b, at + 4);
        const std::size_t body = at + 8;
        if (body + len > b.size()) return fail("truncated chunk " + id + " in " + path.string());
        if (id == "fmt " && len >= 16) {
            if (wav_field<std::uint16_t>(b, body) != 1) return fail("not PCM: " + path.string());
            out.channels = wav_field<std::uint16_t>(b, body + 2);
            out.sample_rate = static_cast<int>(wav_field<std::uint32_t>(b, body + 4));
            bits = wav_field<std::uint16_t>(b, body + 14);
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt || bits != 16) return fail("not 16-bit PCM: " + path.string());
            out.samples = s16le_to_f32(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(b.data() + body), len & ~std::size_t{1}));
            return out;
        }
        at = body + len + (len & 1);
    }
    return fail("no data chunk in " + path.string());
}

}  // namespace qv::test
