// Who listens on a local TCP port, read from /proc (the sockets of /proc/net/tcp{,6} matched
// to the open descriptors under /proc/<pid>/fd), and the identity of a running process. Only
// processes whose descriptors we may read can be named; a listener of another user counts as
// unidentified. Thread rule: pure reads of /proc; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct PortListeners {
    std::vector<pid_t> pids;     // ascending, each once
    bool unidentified = false;   // a listening socket whose process could not be found
    bool empty() const { return pids.empty() && !unidentified; }
};

// Processes holding a listening TCP socket (IPv4 or IPv6) on `port`.
PortListeners tcp_listeners(std::uint16_t port);

// Whether `pid` itself holds a listening TCP socket on `port` (only its descriptors are read).
bool process_listens_on(pid_t pid, std::uint16_t port);

// Start time of the process in clock ticks after boot (with the pid, an identity that a
// recycled pid does not repeat); nullopt when it is gone or unreadable.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);
// The program file the process runs; nullopt when unreadable.
std::optional<std::filesystem::path> process_executable(pid_t pid);
// The process's argument vector, program name first; nullopt when unreadable.
std::optional<std::vector<std::string>> process_arguments(pid_t pid);

}  // namespace qv
