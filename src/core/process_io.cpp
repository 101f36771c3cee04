/*
 * Runs one poll loop over the child's open pipes, so that a full pipe in one direction does not
 * stop the traffic in the others. Each round rebuilds the poll list from the descriptors the
 * Process still holds; a finished pipe is closed there and is absent from the next round. The loop
 * ends when no pipe is left, or earlier at the deadline or the silence limit, and then returns the
 * output read so far.
 */
#include "core/process_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qv {

Result<PumpOutput> pump_pipes(Process& proc, std::string_view input,
                              std::optional<std::chrono::steady_clock::time_point> deadline,
                              const std::function<void(std::string_view)>& on_stdout,
                              std::optional<PumpSilence> silence) {
    using Clock = std::chrono::steady_clock;
    PumpOutput out;
    bool heard = false;
    auto last_heard = Clock::now();
    int in = proc.stdin_fd();
    // A blocking write larger than the pipe's free space would stall this loop while the child may
    // itself be stuck writing output.
    if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    std::size_t written = 0;
    if (in >= 0 && input.empty()) proc.close_stdin();
    while (true) {
        std::vector<pollfd> fds;
        if (proc.stdout_fd() >= 0) fds.push_back({proc.stdout_fd(), POLLIN, 0});
        if (proc.stderr_fd() >= 0) fds.push_back({proc.stderr_fd(), POLLIN, 0});
        if (proc.stdin_fd() >= 0) fds.push_back({proc.stdin_fd(), POLLOUT, 0});
        if (fds.empty()) break;
        int wait_ms = -1;
        const auto now = Clock::now();
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
            if (left.count() <= 0) {
                out.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        if (silence && proc.stdout_fd() >= 0) {
            const auto limit = heard ? silence->between : silence->first;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_heard + limit - now);
            if (left.count() <= 0) {
                out.silent = true;
                break;
            }
            // The nearer limit wins: 5000 ms to the deadline and 800 ms of allowed silence give a
            // poll of 800 ms.
            if (wait_ms < 0 || left.count() < wait_ms) wait_ms = static_cast<int>(left.count());
        }
        int r = ::poll(fds.data(), fds.size(), wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(fmt::format("poll: {}", std::strerror(errno)), ErrorKind::Io);
        for (auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == proc.stdin_fd()) {
                ssize_t n = ::write(p.fd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                // EAGAIN keeps the pipe open for a later round. Another error, such as EPIPE from
                // a child that stopped reading, ends the feeding without failing the pump.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) proc.close_stdin();
                continue;
            }
            char buf[16384];
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n > 0) {
                std::string_view chunk(buf, static_cast<std::size_t>(n));
                if (p.fd == proc.stderr_fd()) {
                    out.err.append(chunk);
                    continue;
                }
                // Bytes on standard error do not get here, so they do not extend the silence
                // limit.
                heard = true;
                last_heard = Clock::now();
                if (on_stdout) on_stdout(chunk);
                else out.out.append(chunk);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (p.fd == proc.stdout_fd()) proc.close_stdout();
                else proc.close_stderr();
            }
        }
    }
    return out;
}

}  // namespace qv
