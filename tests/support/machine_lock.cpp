#include "support/machine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qv::test {

MachineLock::MachineLock(const std::string& name) {
    // A fixed folder, not TMPDIR: runs that set their own temporary folder must meet here too.
    const std::string path = "/tmp/quorvane-listener-test-" + name + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) throw std::runtime_error("cannot lock " + path + ": " + std::strerror(errno));
    }
}

MachineLock::~MachineLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace qv::test
