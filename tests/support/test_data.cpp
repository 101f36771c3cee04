/*
 * Checks what a test needs before it starts: a generated file on disk, or a port number the kernel
 * picks.
 */
#include "support/test_data.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>


namespace qv::test {


::testing::AssertionResult generated_file_ready(const std::filesystem::path& file) {
    std::error_code ec;
    // On error file_size returns the largest value, which is above zero, so ec must be tested too.
    if (std::filesystem::file_size(file, ec) > 0 && !ec) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "missing generated test file " << file.string() << ": run `make test-data`";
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
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return failf("bind 127.0.0.1:0: {}", std::strerror(err));
    }
    ::close(fd);
    // getsockname replaced the requested port 0 with the assigned one, in network byte order.
    return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace qv::test
