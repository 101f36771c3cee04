#include "support/wav.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::test {

std::vector<float> read_wav_pcm16(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return {};
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t len = 0;
        std::memcpy(&len, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            std::size_t n = std::min<std::size_t>(len, bytes.size() - at - 8) / 2;
            std::vector<float> out(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::int16_t s = 0;
                std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
                out[i] = static_cast<float>(s) / 32768.0f;
            }
            return out;
        }
        at += 8 + static_cast<std::size_t>(len) + (len & 1);
    }
    return {};
}

}  // namespace qv::test
