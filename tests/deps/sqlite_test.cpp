// SQLite as the build links it: a file in write-ahead-log mode, written by one connection and
// read by another.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace qv {
namespace {

struct SqliteClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;

struct SqliteFinalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

SqliteDb sqlite_open(const std::string& path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    SqliteDb db(raw);
    EXPECT_EQ(rc, SQLITE_OK) << (raw ? sqlite3_errmsg(raw) : "out of memory");
    return rc == SQLITE_OK ? std::move(db) : nullptr;
}

// The first column of the first row as text; "" when there is no row.
std::string sqlite_text(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    SqliteStmt st(raw);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    if (rc != SQLITE_OK) return {};
    rc = sqlite3_step(st.get());
    EXPECT_TRUE(rc == SQLITE_ROW || rc == SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
    if (rc != SQLITE_ROW) return {};
    const auto* text = sqlite3_column_text(st.get(), 0);
    return text ? reinterpret_cast<const char*>(text) : "";
}

TEST(Sqlite, WalFileSharesCommittedRowsAcrossConnections) {
    test::TempDir dir("sqlite");
    const auto path = (dir / "deps.db").string();
    auto writer = sqlite_open(path);
    ASSERT_TRUE(writer);
    EXPECT_EQ(sqlite_text(writer.get(), "PRAGMA journal_mode=WAL"), "wal");
    ASSERT_EQ(sqlite3_exec(writer.get(),
                           "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
                           "INSERT INTO notes(body) VALUES('first note');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(writer.get());
    EXPECT_TRUE(std::filesystem::exists(dir / "deps.db-wal"));

    // A second connection sees the committed row while the writer still holds the log open,
    // and the mode is a property of the file, not of the connection that set it.
    auto reader = sqlite_open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(sqlite_text(reader.get(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(sqlite_text(reader.get(), "SELECT body FROM notes WHERE id = 1"), "first note");
}

}  // namespace
}  // namespace qv
