#include "core/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/fd_io.h"
#include "core/log_failure.h"
#include "core/number.h"
#include "core/text.h"

namespace qv {
namespace {

std::optional<pid_t> instance_lock_read_pid(int fd) {
    char buf[32] = {};
    const auto n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::nullopt;
    auto pid = parse_unsigned<unsigned>(trim(std::string_view(buf, static_cast<std::size_t>(n))));
    if (!pid || *pid == 0 || *pid > 0x7fffffffu) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

}  // namespace

Result<std::variant<InstanceLock, InstanceLock::Held>> InstanceLock::acquire(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kInstanceLockName;
    // O_CLOEXEC: a child (the model server, the capture helper) must not keep the folder locked
    // after we are gone.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failf("open {}: {}", path.string(), std::strerror(errno));
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
    if (rc != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) {
            ::close(fd);
            return failf("flock {}: {}", path.string(), std::strerror(err));
        }
        // The holder writes its pid just after it locks; a start racing it may read nothing yet.
        auto pid = instance_lock_read_pid(fd);
        ::close(fd);
        return Held{pid};
    }
    const std::string text = std::to_string(::getpid()) + "\n";
    // The pid is only for the message of a second start: a failure here costs nothing else.
    if (::ftruncate(fd, 0) == 0) log_if_failed(write_all(fd, text), "[startup] Writing the pid into the instance lock");
    return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv
