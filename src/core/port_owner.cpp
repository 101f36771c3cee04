/*
 * Links a port to processes through socket inodes. One helper collects the inodes of the listening
 * sockets from the kernel's TCP tables, another matches them against the socket links among a
 * process's open descriptors. tcp_listeners matches across the numeric directories of /proc,
 * process_listens_on for a single pid. The remaining functions read one process's stat, exe and
 * cmdline entries. Nothing is kept between calls, so a result is a snapshot that may be out of
 * date when it is used.
 */
#include "core/port_owner.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <utility>

#include "core/fs.h"
#include "core/number.h"
#include "core/text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTcpListenState = "0A";

// Inodes of the listening sockets on `port` in one /proc/net/tcp table. Columns: sl,
// local_address (hex address ":" hex port), rem_address, st, tx:rx, tr:when, retrnsmt, uid,
// timeout, inode.
void port_listening_inodes(const fs::path& table, std::uint16_t port, std::set<std::string>& inodes) {
    auto text = read_file(table);
    // A table that cannot be read adds nothing, and the other one can still give results.
    if (!text) return;
    bool header = true;
    for (auto line : split(*text, '\n')) {
        if (header) {
            header = false;
            continue;
        }
        auto cols = split_whitespace(line);
        if (cols.size() < 10 || cols[3] != kTcpListenState) continue;
        auto colon = cols[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        // "0100007F:1F90" gives "1F90", which parses in base 16 as 8080.
        auto hex = cols[1].substr(colon + 1);
        unsigned local_port = 0;
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16);
        if (ec != std::errc() || end != hex.data() + hex.size()) continue;
        if (local_port == port && cols[9] != "0") inodes.emplace(cols[9]);
    }
}

std::optional<pid_t> port_pid_of(std::string_view name) {
    auto pid = parse_unsigned<unsigned>(name);
    // Values beyond pid_t's range are refused, so the cast below cannot change the number.
    if (!pid || *pid == 0 || !std::in_range<pid_t>(*pid)) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

std::set<std::string> port_all_listening_inodes(std::uint16_t port) {
    std::set<std::string> inodes;
    port_listening_inodes("/proc/net/tcp", port, inodes);
    port_listening_inodes("/proc/net/tcp6", port, inodes);
    return inodes;
}

// Adds to `found` the inodes of `inodes` that the process at `proc_dir` has open.
void port_sockets_of(const fs::path& proc_dir, const std::set<std::string>& inodes, std::set<std::string>& found) {
    std::error_code ec;
    // An unreadable or vanished descriptor directory sets `ec` and ends the loop, so such a
    // process contributes nothing.
    for (fs::directory_iterator fds(proc_dir / "fd", ec), end; !ec && fds != end; fds.increment(ec)) {
        std::error_code link_ec;
        auto target = fs::read_symlink(fds->path(), link_ec).string();
        if (link_ec || !target.starts_with("socket:[")) continue;
        // "socket:[12345]" has 14 characters: skipping the 8 of the prefix and taking 14 - 9 = 5
        // leaves "12345" without the bracket.
        std::string inode = target.substr(8, target.size() - 9);
        if (inodes.contains(inode)) found.insert(inode);
    }
}

}  // namespace

PortListeners tcp_listeners(std::uint16_t port) {
    auto inodes = port_all_listening_inodes(port);
    PortListeners out;
    if (inodes.empty()) return out;
    std::set<std::string> found;
    std::set<pid_t> pids;
    std::error_code ec;
    for (fs::directory_iterator procs("/proc", ec), end; !ec && procs != end; procs.increment(ec)) {
        auto pid = port_pid_of(procs->path().filename().string());
        if (!pid) continue;
        std::set<std::string> mine;
        port_sockets_of(procs->path(), inodes, mine);
        if (mine.empty()) continue;
        // Several processes may share one socket: each pid is listed, but the inode enters `found`
        // once, which keeps the size comparison below valid.
        found.insert(mine.begin(), mine.end());
        pids.insert(*pid);
    }
    out.pids.assign(pids.begin(), pids.end());
    // With two listening inodes and one matched, 1 < 2 sets the flag. A socket closed between the
    // table read and the scan sets it too.
    out.unidentified = found.size() < inodes.size();
    return out;
}

bool process_listens_on(pid_t pid, std::uint16_t port) {
    auto inodes = port_all_listening_inodes(port);
    if (inodes.empty()) return false;
    std::set<std::string> found;
    port_sockets_of(fs::path("/proc") / std::to_string(pid), inodes, found);
    return !found.empty();
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
    auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold spaces; the fields after it are plain.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    auto fields = split_whitespace(std::string_view(*stat).substr(close + 1));
    // Field 22 overall; fields[0] here is field 3 (state).
    if (fields.size() < 20) return std::nullopt;
    // The list starts at field 3, so index 19 is field 3 + 19 = 22.
    return parse_unsigned<std::uint64_t>(fields[19]);
}

std::optional<fs::path> process_executable(pid_t pid) {
    std::error_code ec;
    auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

std::optional<std::vector<std::string>> process_arguments(pid_t pid) {
    auto text = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    // Kernel threads and zombies have an empty cmdline; returning here also keeps size() - 1 from
    // wrapping around.
    if (!text || text->empty()) return std::nullopt;
    // Each argument ends with a NUL.
    std::vector<std::string> args;
    for (auto arg : split(std::string_view(*text).substr(0, text->size() - 1), '\0')) args.emplace_back(arg);
    return args;
}

}  // namespace qv
