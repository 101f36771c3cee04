/*
 * Finds the processes that listen on a loopback port and stops those that are our own model
 * server. The kernel's TCP table gives the inodes of the listening sockets, and the descriptor
 * links under /proc tell which processes hold them. Each holder is then matched by recorded pid or
 * executable name before it gets a signal. It relies on Linux's /proc layout.
 */
#include "llm/stale_server.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/log.h"

namespace qv::llm {
namespace {

namespace fs = std::filesystem;

constexpr int kTcpListen = 0x0A;

// Socket inodes listening on 127.0.0.1:<port>. /proc/net/tcp lines:
//   sl local_address(hex ip LE:hex port) rem_address st tx:rx tr:when retrnsmt uid timeout inode
std::set<std::string> stale_listen_inodes(std::uint16_t port) {
    std::set<std::string> inodes;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        if (std::stoi(state, nullptr, 16) != kTcpListen) continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        // 0100007F is 127.0.0.1 in the kernel's little-endian hex.
        if (local.substr(0, colon) != "0100007F") continue;
        // The port is in hex too: 8787 appears as 2253, so the whole field reads 0100007F:2253.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        inodes.insert(inode);
    }
    return inodes;
}

// A matching recorded pid is enough without a look at the executable. Otherwise an exe link that
// cannot be read counts as not ours, so the process is left running.
bool stale_is_ours(pid_t pid, const StaleServerOptions& options) {
    if (options.recorded_pid && *options.recorded_pid == pid) return true;
    std::error_code ec;
    const auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    return !ec && exe.filename() == options.server_program;
}

// A zombie has ended; it only waits for its parent to collect it.
bool stale_alive(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the pid can be signalled.
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or ')', so the search
    // runs from the end. In "412 (a) b) Z 1" the last ')' is followed by a space and then the
    // state letter. Text that cannot be read this way counts as alive.
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

}  // namespace

std::vector<pid_t> loopback_listeners(std::uint16_t port) {
    const auto inodes = stale_listen_inodes(port);
    std::vector<pid_t> pids;
    if (inodes.empty()) return pids;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const auto name = proc.path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            const auto target = fs::read_symlink(fd.path(), link_ec).string();
            if (link_ec || !target.starts_with("socket:[")) continue;
            // Strips "socket:[" (8 characters) and the final ']': "socket:[12345]" has 14
            // characters, so 14 - 9 = 5 are taken from position 8, giving "12345".
            if (inodes.contains(target.substr(8, target.size() - 9))) {
                pids.push_back(static_cast<pid_t>(std::stol(name)));
                // One match is enough; going on could list the same pid twice.
                break;
            }
        }
    }
    return pids;
}

int free_model_port(const StaleServerOptions& options) {
    int stopped = 0;
    bool foreign = false;
    for (pid_t pid : loopback_listeners(options.port)) {
        if (pid == ::getpid()) continue;
        if (!stale_is_ours(pid, options)) {
            foreign = true;
            continue;
        }
        // A process that has already gone or may not be signalled is passed over and not counted.
        if (::kill(pid, SIGTERM) != 0) continue;
        const auto until = std::chrono::steady_clock::now() + options.grace;
        // Checks every 20 ms, so a server that exits quickly does not cost the full grace period.
        // The deadline is set anew for each process, so several stale servers can add up their
        // waits.
        while (stale_alive(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (stale_alive(pid)) ::kill(pid, SIGKILL);
        ++stopped;
    }
    if (stopped > 0) qv::log("[startup] Killed stale LLM server(s) on port {}", options.port);
    if (foreign) qv::log("[startup] Port {} is used by another program; leaving it alone", options.port);
    return stopped;
}

}  // namespace qv::llm
