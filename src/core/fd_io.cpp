#include "core/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {
namespace {

std::unexpected<Error> fd_io_error(int err) { return std::unexpected(Error(std::strerror(err), ErrorKind::Io, err)); }

}  // namespace

Status write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fd_io_error(errno);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fd_io_error(errno);
    if (auto st = write_all(fd, bytes); !st) {
        ::close(fd);
        return st;
    }
    if (::close(fd) != 0) return fd_io_error(errno);
    return {};
}

}  // namespace qv
