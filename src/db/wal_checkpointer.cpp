#include "db/wal_checkpointer.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/thread.h"
#include "db/database.h"

namespace qv::db::detail {
namespace {

int checkpoint_wal_hook(void* self, sqlite3* conn, const char* schema, int log_pages) {
    // A writer that never pauses leaves the background no moment to finish the log: past this
    // size the writer copies it itself, as SQLite would at every limit.
    if (log_pages >= WalCheckpointer::kWriterCheckpointPages) {
        sqlite3_wal_checkpoint_v2(conn, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    static_cast<WalCheckpointer*>(self)->note_commit(log_pages);
    return SQLITE_OK;
}

}  // namespace

struct WalCheckpointer::State {
    std::filesystem::path file;
    std::mutex mutex;
    std::condition_variable_any wake;
    bool due = false;
    std::atomic<std::uint64_t> complete{0};
    std::jthread thread;

    void run(std::stop_token stop) {
        sqlite3* conn = nullptr;
        while (true) {
            {
                std::unique_lock lock(mutex);
                if (!wake.wait(lock, stop, [&] { return due; })) break;
                due = false;
            }
            if (conn == nullptr) conn = open_connection();
            if (conn == nullptr) continue;
            // Passive: copies what no reader still needs and waits for no one; what it leaves
            // is taken by a later round.
            int log_frames = 0, copied = 0;
            const int rc =
                sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
            if (rc != SQLITE_OK && rc != SQLITE_BUSY)
                qv::log("[db] background checkpoint failed: {}", sqlite3_errmsg(conn));
            if (rc == SQLITE_OK && log_frames >= 0 && copied == log_frames)
                complete.fetch_add(1, std::memory_order_relaxed);
        }
        sqlite3_close_v2(conn);
    }

    sqlite3* open_connection() {
        sqlite3* conn = nullptr;
        const int rc = sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            qv::log("[db] checkpoint connection did not open: {}", conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
            sqlite3_close_v2(conn);
            return nullptr;
        }
        sqlite3_busy_timeout(conn, kBusyTimeoutMs);
        // Its own commits (none) must not loop back here.
        sqlite3_wal_autocheckpoint(conn, 0);
        // A connection learns the file is in WAL mode only on its first read; until then a
        // checkpoint reports -1 frames and copies nothing.
        if (sqlite3_exec(conn, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
            qv::log("[db] checkpoint connection cannot read: {}", sqlite3_errmsg(conn));
            sqlite3_close_v2(conn);
            return nullptr;
        }
        return conn;
    }
};

WalCheckpointer::WalCheckpointer(std::filesystem::path file) : s_(std::make_unique<State>()) {
    s_->file = std::move(file);
    s_->thread = spawn_named("db-checkpoint", [s = s_.get()](std::stop_token st) { s->run(st); });
}

WalCheckpointer::~WalCheckpointer() {
    s_->thread.request_stop();
    s_->thread.join();
}

std::shared_ptr<WalCheckpointer> WalCheckpointer::for_file(const std::filesystem::path& file) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<WalCheckpointer>> running;
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(file, ec);
    const std::string key = (ec ? file : canonical).string();
    std::lock_guard lock(mutex);
    if (auto live = running[key].lock()) return live;
    std::shared_ptr<WalCheckpointer> made(new WalCheckpointer(file));
    running[key] = made;
    std::erase_if(running, [](const auto& entry) { return entry.second.expired(); });
    return made;
}

void WalCheckpointer::attach(sqlite3* conn) {
    // The hook replaces SQLite's automatic checkpoint, which is a hook of the same kind.
    sqlite3_wal_autocheckpoint(conn, 0);
    sqlite3_wal_hook(conn, checkpoint_wal_hook, this);
}

void WalCheckpointer::note_commit(int log_pages) {
    if (log_pages < kCheckpointPages) return;
    {
        std::lock_guard lock(s_->mutex);
        if (s_->due) return;
        s_->due = true;
    }
    s_->wake.notify_one();
}

std::uint64_t WalCheckpointer::complete_checkpoints() const { return s_->complete.load(std::memory_order_relaxed); }

}  // namespace qv::db::detail
