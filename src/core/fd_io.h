// Whole writes over file descriptors: retried on EINTR and short writes, errors as errno text;
// and the owner of a descriptor.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace qv {

// A descriptor closed when its owner goes; -1 owns nothing.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Writes all of `bytes` to `fd`; the error carries strerror's text and the errno as code.
Status write_all(int fd, std::string_view bytes);

// Creates or replaces `path` (never through a symbolic link) with `bytes`, without syncing.
// For data written often where a torn file is detected by its reader; use write_file_atomic
// (fs.h) where a reader must see the old or the new content.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

}  // namespace qv
