// Internals shared by the files of qv_db: the connection with its lock, error translation and
// the fault seam. Included only by src/db/*.cpp.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "db/database.h"

namespace qv::db::detail {

struct DbCore {
    sqlite3* conn = nullptr;
    std::recursive_mutex mutex;
    std::filesystem::path path;
    int tx_depth = 0;   // 0: autocommit; 1: BEGIN; >1: savepoints inside it
    std::optional<Fault> fault;

    DbCore() = default;
    DbCore(const DbCore&) = delete;
    DbCore& operator=(const DbCore&) = delete;
    ~DbCore() { sqlite3_close_v2(conn); }
};

// The engine's current message for `rc` on `conn`, with its extended code.
Error sqlite_error(sqlite3* conn, int rc);
Error make_db_error(std::string message, int code);

// The planted fault, when `sql` is the statement it waits for; consumes it.
std::optional<Error> take_fault(DbCore& core, std::string_view sql);

// Runs every statement of `sql` in order; the first failure ends the batch.
Status exec_batch(DbCore& core, std::string_view sql, bool allow_fault = true);

}  // namespace qv::db::detail
