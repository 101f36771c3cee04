// The model servers this data folder started, in <app data>/llm-server.pid, one line each:
//
//   <server pid> <server start ticks> <port> <owner pid> <owner start ticks> <key folder>
//
// The owner is the program that started the server; the server pid is 0 while it is being
// spawned; the key folder is "-" for a server without one (MLX). A pid with its start ticks
// names one process for good (a recycled pid starts later).
//
// The record is how a start tells its own servers from everything else on the machine: a
// server is ours when this data folder recorded it and it accepts the key we started it with,
// never because of its program name or command line. It is also how a start after a crash
// finds what the crashed run left: its key folder, and its server should one have survived.
// A line whose owner still runs, with its server, belongs to a live program (this one, or another
// one on the same data folder) and is left alone.
//
// Thread rule: any thread; every change is a read-modify-write under a lock file, so two
// programs on one data folder do not lose each other's lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace qv::llm {

struct ServerRecordEntry {
    pid_t pid = 0;
    std::uint64_t ticks = 0;
    std::uint16_t port = 0;
    pid_t owner = 0;
    std::uint64_t owner_ticks = 0;
    std::filesystem::path key_dir;   // empty: none

    // The same server start: one owner, and one key folder (or, without one, one pid).
    bool same_start(const ServerRecordEntry& other) const;
};

class ServerRecord {
public:
    explicit ServerRecord(std::filesystem::path file) : file_(std::move(file)) {}
    // The record of the app data folder; nullopt when there is no app data folder.
    static std::optional<ServerRecord> of_app_data();

    const std::filesystem::path& file() const { return file_; }

    std::vector<ServerRecordEntry> entries() const;
    void add(const ServerRecordEntry& entry);
    // Fills in the server's pid and start ticks of the start `entry` names.
    void set_server(const ServerRecordEntry& entry, pid_t pid, std::uint64_t ticks);
    void remove(const ServerRecordEntry& entry);
    // Takes out the lines whose program no longer runs (what crashed or killed runs left) or
    // whose server has ended.
    std::vector<ServerRecordEntry> take_orphans();

private:
    template <class F>
    auto locked(F fn) const;

    std::filesystem::path file_;
};

// A line for a server this program starts now.
ServerRecordEntry own_server_entry(std::uint16_t port, std::filesystem::path key_dir);

}  // namespace qv::llm
