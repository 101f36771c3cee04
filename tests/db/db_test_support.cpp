#include "db_test_support.h"

#include <sqlite3.h>

#include <stdexcept>

namespace qv::test {

db::Database open_db(const std::filesystem::path& dir) {
    auto db = db::Database::open(dir);
    if (!db) throw std::runtime_error("open failed: " + db.error().describe());
    return std::move(*db);
}

std::vector<std::string> column_names(db::Database& db, std::string_view table) {
    auto rows = db.query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table},
                         [](const db::Statement& row) { return row.text(0); });
    if (!rows) throw std::runtime_error(rows.error().describe());
    return *rows;
}

std::vector<std::string> texts(db::Database& db, std::string_view sql) {
    auto rows = db.query(sql, {}, [](const db::Statement& row) { return row.is_null(0) ? "NULL" : row.text(0); });
    if (!rows) throw std::runtime_error(rows.error().describe());
    return *rows;
}

std::string text_of(db::Database& db, std::string_view sql) {
    auto rows = texts(db, sql);
    if (rows.size() != 1) throw std::runtime_error("expected one row from: " + std::string(sql));
    return rows[0];
}

std::int64_t int_of(db::Database& db, std::string_view sql) {
    auto v = db.query_one(sql, {}, [](const db::Statement& row) { return row.get<std::int64_t>(0); });
    if (!v || !*v) throw std::runtime_error("expected an integer from: " + std::string(sql));
    return **v;
}

void raw_exec(const std::filesystem::path& dir, std::string_view sql) {
    sqlite3* conn = nullptr;
    auto path = dir / db::kDatabaseFileName;
    if (sqlite3_open(path.c_str(), &conn) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(conn));
    char* err = nullptr;
    int rc = sqlite3_exec(conn, std::string(sql).c_str(), nullptr, nullptr, &err);
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(conn);
    if (rc != SQLITE_OK) throw std::runtime_error(message);
}

}  // namespace qv::test
