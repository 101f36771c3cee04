#include "db/database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/log_failure.h"
#include "db/db_core.h"
#include "db/schema.h"

namespace qv::db {

namespace detail {

namespace {

ErrorKind database_error_kind(int code) {
    switch (code & 0xff) {
        case SQLITE_BUSY: return ErrorKind::Busy;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_FULL:
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT: return ErrorKind::Io;
        default: return ErrorKind::Generic;
    }
}

}  // namespace

Error make_db_error(std::string message, int code) {
    return Error(std::move(message), database_error_kind(code), code);
}

Error sqlite_error(sqlite3* conn, int rc) {
    if (conn == nullptr) return make_db_error(sqlite3_errstr(rc), rc);
    return make_db_error(sqlite3_errmsg(conn), sqlite3_extended_errcode(conn));
}

std::optional<Error> take_fault(DbCore& core, std::string_view sql) {
    if (!core.fault) return std::nullopt;
    const Fault& f = *core.fault;
    if (!f.sql_contains.empty() && sql.find(f.sql_contains) == std::string_view::npos) return std::nullopt;
    if (core.fault->skip > 0) {
        --core.fault->skip;
        return std::nullopt;
    }
    Error e = make_db_error(f.message, f.code);
    core.fault.reset();
    return e;
}

namespace {
// Enough for every fixed statement of the program; texts built at run time beyond it are
// simply not kept.
constexpr std::size_t kIdleStatementLimit = 256;
}  // namespace

Result<sqlite3_stmt*> take_statement(DbCore& core, std::string_view sql) {
    if (auto it = core.idle_statements.find(sql); it != core.idle_statements.end()) {
        sqlite3_stmt* stmt = it->second;
        core.idle_statements.erase(it);
        return stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(core.conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(sqlite_error(core.conn, rc));
    }
    if (stmt == nullptr) return std::unexpected(make_db_error("empty statement", SQLITE_MISUSE));
    return stmt;
}

void return_statement(DbCore& core, std::string sql, sqlite3_stmt* stmt) {
    // Rewound first: a statement left mid-read would keep its read transaction, and with it
    // an old view of the file, until its next use.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (core.idle_statements.size() < kIdleStatementLimit && core.idle_statements.try_emplace(std::move(sql), stmt).second)
        return;
    sqlite3_finalize(stmt);
}

Status exec_batch(DbCore& core, std::string_view sql, bool allow_fault) {
    std::lock_guard lock(core.mutex);
    const char* rest = sql.data();
    const char* end = sql.data() + sql.size();
    while (rest < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(core.conn, rest, static_cast<int>(end - rest), &raw, &tail);
        if (rc != SQLITE_OK) return std::unexpected(sqlite_error(core.conn, rc));
        std::unique_ptr<sqlite3_stmt, StmtDeleter> stmt(raw);
        rest = tail;
        if (!stmt) continue;   // only white space or a comment was left
        if (allow_fault) {
            if (auto fault = take_fault(core, sqlite3_sql(raw))) return std::unexpected(std::move(*fault));
        }
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(core.conn, rc));
    }
    return {};
}

}  // namespace detail

Database::Database(std::unique_ptr<detail::DbCore> core) : core_(std::move(core)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

Result<Database> Database::open(const std::filesystem::path& dir) {
    auto core = std::make_unique<detail::DbCore>();
    core->path = dir / kDatabaseFileName;
    // SQLite would create the file with mode 0644, and its -wal and -shm take the file's mode:
    // made here first (only when absent), all three stay private. An empty file is a new database.
    if (int fd = ::open(core->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    int rc = sqlite3_open_v2(core->path.c_str(), &core->conn,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) return std::unexpected(detail::sqlite_error(core->conn, rc));
    sqlite3_extended_result_codes(core->conn, 1);

    Database db(std::move(core));
    // The busy wait comes first: every worker opens its own connection, and without it the
    // journal-mode switch and the schema steps fail at once while another connection writes.
    // Debian's library leaves foreign keys off by default; every connection enforces them.
    std::string pragmas =
        fmt::format("PRAGMA busy_timeout={}; PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", kBusyTimeoutMs);
    if (auto r = db.execute_batch(pragmas); !r) return std::unexpected(r.error());
    // With write-ahead logging, NORMAL syncs the log at checkpoints rather than at every commit:
    // the file can never be corrupted, and a power cut loses at most the last commits. Every live
    // transcript row is several commits; a sync each (Debian's default, FULL) made the disk wait
    // the largest part of storing a row.
    if (auto r = db.execute_batch("PRAGMA synchronous=NORMAL;"); !r) return std::unexpected(r.error());
    // Checkpoints run on a background connection, so a commit never waits for one.
    db.core_->checkpointer = detail::WalCheckpointer::for_file(db.core_->path);
    db.core_->checkpointer->attach(db.core_->conn);
    if (auto built = build_schema(db); !built) return std::unexpected(built.error());
    return db;
}

const std::filesystem::path& Database::path() const { return core_->path; }

Database::Lock Database::lock() { return Lock(core_->mutex); }

Result<Statement> Database::prepare(std::string_view sql) {
    Lock guard(core_->mutex);
    auto stmt = detail::take_statement(*core_, sql);
    if (!stmt) return std::unexpected(stmt.error());
    return Statement(core_.get(), std::move(guard), *stmt, std::string(sql));
}

Result<int> Database::execute(std::string_view sql, Params params) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(params);
    return st->run();
}

Status Database::execute_batch(std::string_view sql) { return detail::exec_batch(*core_, sql); }

std::int64_t Database::last_insert_rowid() {
    Lock guard(core_->mutex);
    return sqlite3_last_insert_rowid(core_->conn);
}

Result<Transaction> Database::begin_transaction(TxMode mode) {
    Lock guard(core_->mutex);
    std::string sql = core_->tx_depth > 0             ? fmt::format("SAVEPOINT qv_tx_{}", core_->tx_depth)
                      : mode == TxMode::Immediate ? std::string("BEGIN IMMEDIATE")
                                                  : std::string("BEGIN");
    if (auto r = detail::exec_batch(*core_, sql); !r) return std::unexpected(r.error());
    ++core_->tx_depth;
    return Transaction(this, std::move(guard));
}

Status Database::end_transaction(bool commit) {
    Lock guard(core_->mutex);
    int level = core_->tx_depth - 1;
    Status result;
    if (commit) {
        result = detail::exec_batch(*core_, level == 0 ? std::string("COMMIT") : fmt::format("RELEASE qv_tx_{}", level));
    }
    if (!commit || !result) {
        // Only logged: SQLite may already have rolled back on its own (I/O error, disk full), and
        // the caller has the error that led here.
        std::string undo = level == 0 ? std::string("ROLLBACK")
                                      : fmt::format("ROLLBACK TO qv_tx_{0}; RELEASE qv_tx_{0}", level);
        log_if_failed(detail::exec_batch(*core_, undo, /*allow_fault=*/false), "[db] Rolling back a transaction");
    }
    --core_->tx_depth;
    return result;
}

Transaction::~Transaction() {
    // A rollback's own failure is logged inside; the abandoned transaction has no error to give.
    if (db_ != nullptr) log_if_failed(db_->end_transaction(false), "[db] Abandoning a transaction");
}

Status Transaction::commit() {
    if (db_ == nullptr) return std::unexpected(detail::make_db_error("transaction already ended", SQLITE_MISUSE));
    return std::exchange(db_, nullptr)->end_transaction(true);
}

void Database::inject_fault(Fault fault) {
    Lock guard(core_->mutex);
    core_->fault = std::move(fault);
}

void Database::clear_fault() {
    Lock guard(core_->mutex);
    core_->fault.reset();
}

bool Database::fault_pending() {
    Lock guard(core_->mutex);
    return core_->fault.has_value();
}

}  // namespace qv::db
