// Internals shared by the files of qv_db: the connection with its lock, error translation and
// the fault seam. Included only by src/db/*.cpp.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "db/database.h"
#include "db/wal_checkpointer.h"

namespace qv::db::detail {

struct DbCore {
    sqlite3* conn = nullptr;
    std::recursive_mutex mutex;
    std::filesystem::path path;
    int tx_depth = 0;   // 0: autocommit; 1: BEGIN; >1: savepoints inside it
    std::optional<Fault> fault;
    // Prepared statements not in use, by SQL text: preparing costs more than running most of
    // the program's statements (a wide INSERT takes a third of a millisecond). A statement in
    // use is out of the map, so one text can be open twice (a read nested in a read).
    struct SqlHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
    };
    std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>> idle_statements;
    // Checkpoints the log for this connection's commits; outlives the connection (its hook).
    std::shared_ptr<WalCheckpointer> checkpointer;

    DbCore() = default;
    DbCore(const DbCore&) = delete;
    DbCore& operator=(const DbCore&) = delete;
    ~DbCore() {
        // The last statement may have been returned by another thread: the lock orders its
        // writes to the cache before this read.
        std::lock_guard lock(mutex);
        for (auto& [sql, stmt] : idle_statements) sqlite3_finalize(stmt);
        sqlite3_close_v2(conn);
    }
};

// A statement for `sql`: an idle one taken from the cache, else freshly prepared.
Result<sqlite3_stmt*> take_statement(DbCore& core, std::string_view sql);
// Rewinds a statement and keeps it for the next use of `sql`, the text it was taken for, or
// finalises it when the cache is full or already holds that text.
void return_statement(DbCore& core, std::string sql, sqlite3_stmt* stmt);

// The engine's current message for `rc` on `conn`, with its extended code.
Error sqlite_error(sqlite3* conn, int rc);
Error make_db_error(std::string message, int code);

// The planted fault, when `sql` is the statement it waits for; consumes it.
std::optional<Error> take_fault(DbCore& core, std::string_view sql);

// Runs every statement of `sql` in order; the first failure ends the batch.
Status exec_batch(DbCore& core, std::string_view sql, bool allow_fault = true);

}  // namespace qv::db::detail
