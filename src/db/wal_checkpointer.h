// Write-ahead log checkpoints off the committing thread. SQLite's automatic checkpoint runs on
// the connection whose commit pushed the log past its limit, inside that commit: a live row
// then now and again waits tens of milliseconds for the database file to be written and synced.
// Every connection of `Database` turns that off and instead wakes one background thread per
// database file, which checkpoints passively (never waiting for readers or writers) on a
// connection of its own.
//
// Thread rule: `note_commit` is called from SQLite's commit hook on any thread; the rest is
// the checkpointer's own thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>

namespace qv::db::detail {

class WalCheckpointer {
public:
    // SQLite's own automatic limit: a checkpoint once the log holds this many pages.
    static constexpr int kCheckpointPages = 1000;
    // Only a log this long (a writer that never pauses) is checkpointed by the writer itself.
    static constexpr int kWriterCheckpointPages = 16 * kCheckpointPages;

    // The one checkpointer of `file`, started on first use; it ends with its last holder.
    static std::shared_ptr<WalCheckpointer> for_file(const std::filesystem::path& file);

    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Turns the connection's automatic checkpoints off and hands its commits to this thread.
    void attach(sqlite3* conn);
    // A commit left `log_pages` pages in the log.
    void note_commit(int log_pages);
    // Background checkpoints that found the whole log copied (for tests and benchmarks).
    std::uint64_t complete_checkpoints() const;

private:
    struct State;
    explicit WalCheckpointer(std::filesystem::path file);
    std::unique_ptr<State> s_;
};

}  // namespace qv::db::detail
