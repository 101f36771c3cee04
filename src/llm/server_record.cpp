/*
 * Keeps the list of started servers as a small text file that is parsed whole, changed in memory
 * and written back whole. Changes go through one helper that holds a file lock across read, change
 * and write, while a plain listing reads without it. A line can be added before the server's pid
 * is known and completed later, so lines are found again by the start they describe rather than by
 * pid alone. Collecting orphans compares each line's pids and start times with the processes
 * running now.
 */
#include "llm/server_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "core/fs.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/number.h"
#include "core/port_owner.h"
#include "core/text.h"

namespace qv::llm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordName = "llm-server.pid";
// Stands in for an empty folder, so that the line still has the six fields the parser demands.
constexpr std::string_view kNoKeyDir = "-";

// Reads "70 900 8787 60 800 /tmp/my keys" as five numbers and the folder "/tmp/my keys", although
// splitting gives seven fields. The offset of the sixth field is a pointer difference, so the
// fields must be views into `line`. A line that does not parse is skipped by record_read and is
// gone after the next rewrite.
std::optional<ServerRecordEntry> record_parse_line(std::string_view line) {
    auto fields = split_whitespace(line);
    if (fields.size() < 6) return std::nullopt;
    auto pid = parse_unsigned<std::uint32_t>(fields[0]);
    auto ticks = parse_unsigned<std::uint64_t>(fields[1]);
    auto port = parse_unsigned<std::uint16_t>(fields[2]);
    auto owner = parse_unsigned<std::uint32_t>(fields[3]);
    auto owner_ticks = parse_unsigned<std::uint64_t>(fields[4]);
    if (!pid || !ticks || !port || !owner || !owner_ticks) return std::nullopt;
    // The folder is the rest of the line: a temporary folder's path may hold a space.
    std::string_view dir = trim(line.substr(static_cast<std::size_t>(fields[5].data() - line.data())));
    ServerRecordEntry e{.pid = static_cast<pid_t>(*pid),
                        .ticks = *ticks,
                        .port = *port,
                        .owner = static_cast<pid_t>(*owner),
                        .owner_ticks = *owner_ticks};
    if (dir != kNoKeyDir) e.key_dir = fs::path(std::string(dir));
    return e;
}

std::vector<ServerRecordEntry> record_read(const fs::path& file) {
    std::vector<ServerRecordEntry> out;
    auto text = read_file(file);
    // No file is the normal state when no server is recorded, since record_write deletes it for an
    // empty list.
    if (!text) return out;
    for (auto line : split(*text, '\n'))
        if (auto e = record_parse_line(line)) out.push_back(std::move(*e));
    return out;
}

void record_write(const fs::path& file, const std::vector<ServerRecordEntry>& entries) {
    std::error_code ec;
    if (entries.empty()) {
        fs::remove(file, ec);
        return;
    }
    std::string text;
    for (const auto& e : entries)
        text += fmt::format("{} {} {} {} {} {}\n", e.pid, e.ticks, e.port, e.owner, e.owner_ticks,
                            e.key_dir.empty() ? std::string(kNoKeyDir) : e.key_dir.string());
    if (auto written = write_file_atomic(file, text, 0600); !written)
        log("[llm] Could not record the model server in {}: {}", file.string(), written.error().message());
}

// Both values must match: if pid 70 was recorded with ticks 900 and pid 70 now has ticks 1500, the
// number was reused and the answer is false.
bool record_process_is(pid_t pid, std::uint64_t ticks) {
    if (pid <= 0) return false;
    auto now = process_start_ticks(pid);
    return now && *now == ticks;
}

}  // namespace

bool ServerRecordEntry::same_start(const ServerRecordEntry& other) const {
    if (owner != other.owner || owner_ticks != other.owner_ticks) return false;
    // The key folder decides when either side has one, because the pid changes from 0 to the real
    // one in set_server and a caller's earlier copy must still match. Without folders, the
    // caller's entry must carry the pid that is on the line now.
    return key_dir.empty() && other.key_dir.empty() ? pid == other.pid : key_dir == other.key_dir;
}

std::optional<ServerRecord> ServerRecord::of_app_data() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return ServerRecord(*dir / kRecordName);
}

// `fn` edits the list in place and must not call another member that locks: a second open of the
// lock file would wait for this one forever.
template <class F>
auto ServerRecord::locked(F fn) const {
    log_if_failed(create_private_dir(file_.parent_path()),
                  fmt::format("[llm] Creating {}", file_.parent_path().string()));
    // A separate file is locked because the record itself may be deleted by record_write, and a
    // lock on a deleted file would not hold off a program that creates a new one.
    const fs::path lock_file = file_.string() + ".lock";
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Without the lock file the change is still made: losing a concurrent line is the lesser harm.
    if (fd >= 0) {
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    }
    auto entries = record_read(file_);
    auto result = fn(entries);
    record_write(file_, entries);
    // Closing releases the lock, so it has to follow the write.
    if (fd >= 0) ::close(fd);
    return result;
}

std::vector<ServerRecordEntry> ServerRecord::entries() const { return record_read(file_); }

void ServerRecord::add(const ServerRecordEntry& entry) {
    locked([&](std::vector<ServerRecordEntry>& all) {
        all.push_back(entry);
        return 0;
    });
}

void ServerRecord::set_server(const ServerRecordEntry& entry, pid_t pid, std::uint64_t ticks) {
    locked([&](std::vector<ServerRecordEntry>& all) {
        auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.same_start(entry); });
        // A line that has meanwhile disappeared is put back from `entry`, so the running server is
        // still recorded.
        ServerRecordEntry updated = it == all.end() ? entry : *it;
        updated.pid = pid;
        updated.ticks = ticks;
        if (it == all.end()) all.push_back(updated);
        else *it = updated;
        return 0;
    });
}

void ServerRecord::remove(const ServerRecordEntry& entry) {
    locked([&](std::vector<ServerRecordEntry>& all) {
        std::erase_if(all, [&](const auto& e) { return e.same_start(entry); });
        return 0;
    });
}

// Taking lines out under the lock gives each orphan to one caller, which then holds its only
// record. A line with pid 0 stays while its owner runs. A line whose owner is gone is taken even
// if its server still runs.
std::vector<ServerRecordEntry> ServerRecord::take_orphans() {
    return locked([](std::vector<ServerRecordEntry>& all) {
        std::vector<ServerRecordEntry> orphans;
        std::erase_if(all, [&](const auto& e) {
            // A line stays while its program runs and its server is still starting or running.
            // Its program's pid may be this very program's after a restart in place (exec keeps
            // the pid and the start time); its server then died with the old image.
            const bool server_gone = e.pid > 0 && !record_process_is(e.pid, e.ticks);
            if (record_process_is(e.owner, e.owner_ticks) && !server_gone) return false;
            orphans.push_back(e);
            return true;
        });
        return orphans;
    });
}

// The server's pid and ticks stay 0 here until set_server fills them in.
ServerRecordEntry own_server_entry(std::uint16_t port, fs::path key_dir) {
    const pid_t self = ::getpid();
    return {.port = port,
            .owner = self,
            .owner_ticks = process_start_ticks(self).value_or(0),
            .key_dir = std::move(key_dir)};
}

}  // namespace qv::llm
