// One running program per data folder: an advisory lock (flock) on `instance.lock` in the
// folder, held by the open descriptor for the life of the process. The file also carries the
// holder's pid as text, so a second start can name it. The kernel drops the lock when the holder
// dies, however it dies, so a crash never leaves the folder locked; the stale pid text is simply
// overwritten by the next holder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <variant>

#include "core/error.h"

namespace qv {

inline constexpr const char* kInstanceLockName = "instance.lock";

class InstanceLock {
public:
    // Another process holds the folder; its pid when the file names one.
    struct Held {
        std::optional<pid_t> pid;
    };

    // Takes the lock without waiting. An I/O failure (the file cannot be opened) is an error.
    static Result<std::variant<InstanceLock, Held>> acquire(const std::filesystem::path& data_dir);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace qv
