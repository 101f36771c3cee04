// Freeing the model server's port at start-up from a server a previous run left behind. Only
// a process that listens on 127.0.0.1:<port> and is our own model server (the pid we recorded,
// or its executable is named like the configured server program) is stopped: SIGTERM, then
// SIGKILL if it is still there after the grace period. Anything else on the port is another
// program's, and is left alone with a log line.
// Thread rule: blocking (it may wait out the grace period); call from a start-up or pool thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::llm {

inline constexpr std::uint16_t kModelServerPort = 8787;

struct StaleServerOptions {
    std::uint16_t port = kModelServerPort;
    std::optional<pid_t> recorded_pid;          // the server our last run started, when known
    std::string server_program = "llama-server";   // file name of the server's executable
    std::chrono::milliseconds grace{2000};
};

// Processes with a socket listening on 127.0.0.1:<port> (IPv4, from /proc/net/tcp).
std::vector<pid_t> loopback_listeners(std::uint16_t port);

// Stops our stale servers on the port and logs what it did; returns how many it stopped.
int free_model_port(const StaleServerOptions& options = {});

}  // namespace qv::llm
