// The start and end of a stand-in model server program (tests/main/*_model.cpp): the program
// under test runs it as llama-server with "-m <model> ... --port <n>", any other invocation
// (--version, --list-devices) prints nothing and exits 0, and it serves until SIGTERM or SIGINT.
//
//   auto port = test::stand_in_port(argc, argv, "obedient model");
//   if (!port) return port.error();                  // 0 for a probe, 2 without a port
//   test::StopSignals stop;                           // before any thread starts
//   ... serve on *port ...
//   stop.wait();
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string_view>

namespace qv::test {

// The port to serve on; the exit code otherwise.
inline std::expected<int, int> stand_in_port(int argc, char** argv, const char* name) {
    if (argc < 2 || std::string_view(argv[1]) != "-m") return std::unexpected(0);
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "%s: no --port\n", name);
        return std::unexpected(2);
    }
    return port;
}

// SIGTERM and SIGINT held for wait(), in every thread started after this.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    void wait() {
        int which = 0;
        sigwait(&set_, &which);
    }

private:
    sigset_t set_;
};

}  // namespace qv::test
