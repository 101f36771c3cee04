/*
 * Runs a prepared SQLite statement by binding parameters, stepping through rows and reading the
 * columns of the current row. A bind failure does not stop the caller's chain of binds; it is
 * stored and comes out of the next step. The strict reads in the header check a column's storage
 * class through the helpers at the end, then use the plain reads here. When a Statement ends, its
 * prepared statement goes back to the handle under the SQL text it was made from.
 */
#include "db/statement.h"

#include <fmt/format.h>

#include "db/db_core.h"

namespace qv::db {

namespace detail {

void StmtDeleter::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

}  // namespace detail

Statement::Statement(detail::DbCore* core, std::unique_lock<std::recursive_mutex> lock, sqlite3_stmt* stmt,
                     std::string sql)
    : core_(core), lock_(std::move(lock)), stmt_(stmt), sql_(std::move(sql)) {}

// A moved-from Statement holds a null stmt_, so only the last owner hands the statement back.
Statement::~Statement() {
    // Still under the handle's lock: lock_ is released after this body.
    if (stmt_) detail::return_statement(*core_, std::move(sql_), stmt_.release());
}

Statement& Statement::bind(int index, const Param& p) {
    sqlite3_stmt* s = stmt_.get();
    int rc = std::visit(
        [&](const auto& v) -> int {
            using V = std::decay_t<decltype(v)>;
            // SQLITE_TRANSIENT makes SQLite copy the bytes during the call; a Param only borrows
            // most text, which may be gone by the time the statement is stepped.
            if constexpr (std::is_same_v<V, std::monostate>) return sqlite3_bind_null(s, index);
            else if constexpr (std::is_same_v<V, std::int64_t>) return sqlite3_bind_int64(s, index, v);
            else if constexpr (std::is_same_v<V, double>) return sqlite3_bind_double(s, index, v);
            else if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>)
                return sqlite3_bind_text64(s, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            else
                // A zero-length blob with a null pointer would bind NULL; keep it a blob.
                return sqlite3_bind_blob64(s, index, v.bytes.data() ? v.bytes.data() : "", v.bytes.size(),
                                           SQLITE_TRANSIENT);
        },
        p.value());
    // The first failure is kept, since a later bind must not hide it.
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = detail::sqlite_error(core_->conn, rc);
    return *this;
}

Statement& Statement::bind_all(Params params) {
    int i = 1;
    for (const auto& p : params) bind(i++, p);
    return *this;
}

void Statement::reset() {
    sqlite3_reset(stmt_.get());
    // sqlite3_reset alone keeps the old values. Clearing them makes a parameter left unbound in
    // the next run NULL instead of the previous run's value.
    sqlite3_clear_bindings(stmt_.get());
    bind_error_.reset();
    started_ = false;
}

Result<bool> Statement::step() {
    if (bind_error_) return std::unexpected(*bind_error_);
    // The fault check happens once per run, before the first row. A fault leaves started_ false,
    // so the next step asks again.
    if (!started_) {
        if (auto fault = detail::take_fault(*core_, sqlite3_sql(stmt_.get()))) {
            sqlite3_reset(stmt_.get());
            return std::unexpected(std::move(*fault));
        }
        started_ = true;
    }
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    // Both the end of the rows and an error finish the run, so a further step counts as a new one.
    started_ = false;
    if (rc == SQLITE_DONE) return false;
    // The error is built before the reset, which is another call on the same connection and could
    // change what it reports.
    Error e = detail::sqlite_error(core_->conn, rc);
    sqlite3_reset(stmt_.get());
    return std::unexpected(std::move(e));
}

Result<int> Statement::run() {
    while (true) {
        auto more = step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    // SQLite keeps this count per connection and updates it only for INSERT, UPDATE and DELETE, so
    // after another kind of statement it still shows an earlier one's. The lock held by this
    // Statement keeps other threads from changing it first.
    return sqlite3_changes(core_->conn);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_.get()); }

std::string Statement::column_name(int col) const {
    const char* name = sqlite3_column_name(stmt_.get(), col);
    return name ? name : "";
}

ColumnType Statement::column_type(int col) const {
    switch (sqlite3_column_type(stmt_.get(), col)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_.get(), col); }

double Statement::real(int col) const { return sqlite3_column_double(stmt_.get(), col); }

std::string Statement::text(int col) const { return std::string(text_view(col)); }

std::string_view Statement::text_view(int col) const {
    // The text call comes first because it may convert the value to UTF-8, and the byte count must
    // be that of the converted form.
    const auto* p = sqlite3_column_text(stmt_.get(), col);
    int n = sqlite3_column_bytes(stmt_.get(), col);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

std::string Statement::blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_.get(), col);
    int n = sqlite3_column_bytes(stmt_.get(), col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

namespace {

const char* statement_type_name(ColumnType t) {
    switch (t) {
        case ColumnType::Integer: return "INTEGER";
        case ColumnType::Real: return "REAL";
        case ColumnType::Text: return "TEXT";
        case ColumnType::Blob: return "BLOB";
        case ColumnType::Null: return "NULL";
    }
    return "?";
}

}  // namespace

// Returns nullopt when the class matches. Reading TEXT '7' as an int from column 1 named n gives
// "column 1 (n): expected INTEGER, found TEXT". It has to run before a converting read, after
// which SQLite no longer defines the column's type.
std::optional<Error> Statement::expect(int col, ColumnType want, const char* want_name) const {
    ColumnType got = column_type(col);
    if (got == want) return std::nullopt;
    return detail::make_db_error(fmt::format("column {} ({}): expected {}, found {}", col, column_name(col),
                                             want_name, statement_type_name(got)),
                                 kSqliteMismatch);
}

// Used when the value is an INTEGER but too wide for the requested type, such as 3000000000 read
// as std::int32_t.
Error Statement::out_of_range(int col, std::int64_t v) const {
    return detail::make_db_error(fmt::format("column {} ({}): integer {} out of range", col, column_name(col), v),
                                 kSqliteMismatch);
}

}  // namespace qv::db
