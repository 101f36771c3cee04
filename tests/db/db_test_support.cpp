#include "db_test_support.h"

#include <sqlite3.h>

#include <algorithm>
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

void insert_filler_row(db::Database& db, std::string_view table,
                       const std::vector<std::pair<std::string, std::string>>& values) {
    static int next = 1;
    struct Col {
        std::string name, type;
        bool needs_value;
    };
    auto cols = db.query("SELECT name, upper(type), (\"notnull\" = 1 AND dflt_value IS NULL) OR "
                         "(pk > 0 AND upper(type) != 'INTEGER') FROM pragma_table_info(?1) ORDER BY cid",
                         {table}, [](const db::Statement& r) { return Col{r.text(0), r.text(1), r.int64(2) != 0}; });
    if (!cols) throw std::runtime_error(cols.error().describe());
    // Given values are bound; made-up ones are literals of the column's type.
    std::string names, values_sql;
    std::vector<const std::string*> bound;
    for (const auto& c : *cols) {
        auto given = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == c.name; });
        std::string value;
        if (given != values.end()) {
            bound.push_back(&given->second);
            value = "?" + std::to_string(bound.size());
        } else if (c.needs_value) {
            int n = next++;
            if (c.type.find("INT") != std::string::npos || c.type == "BOOLEAN") value = std::to_string(n);
            else if (c.type == "REAL") value = std::to_string(n) + ".5";
            else if (c.type == "BLOB") value = "x'00'";
            else value = "'filler-" + std::to_string(n) + "'";
        } else {
            continue;
        }
        names += (names.empty() ? "" : ", ") + c.name;
        values_sql += (values_sql.empty() ? "" : ", ") + value;
    }
    auto st = db.prepare("INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + values_sql + ")");
    if (!st) throw std::runtime_error(std::string(table) + ": " + st.error().describe());
    for (std::size_t i = 0; i < bound.size(); ++i) st->bind(static_cast<int>(i + 1), *bound[i]);
    if (auto r = st->run(); !r) throw std::runtime_error(std::string(table) + ": " + r.error().describe());
}

std::int64_t count_rows(db::Database& db, std::string_view table, std::string_view where) {
    return int_of(db, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + std::string(where));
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
