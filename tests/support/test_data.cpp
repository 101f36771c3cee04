#include "support/test_data.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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

::testing::AssertionResult generated_file_ready(const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::file_size(file, ec) > 0 && !ec) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "missing generated test file " << file.string() << ": run `make test-data`";
}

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

Result<int> free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return failf("socket: {}", std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        ::close(fd);
        return failf("bind 127.0.0.1:0: {}", std::strerror(err));
    }
    ::close(fd);
    return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace qv::test
