// Helpers for the database tests: opening in a temporary folder, reading the schema back, and
// raw SQLite for fixtures that our handle would upgrade before the test could see them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"

namespace qv::test {

// Opens or throws (GoogleTest reports the exception with the engine's message).
db::Database open_db(const std::filesystem::path& dir);

std::vector<std::string> column_names(db::Database& db, std::string_view table);
// The first column of every row, as text (NULL as "NULL").
std::vector<std::string> texts(db::Database& db, std::string_view sql);
std::string text_of(db::Database& db, std::string_view sql);
std::int64_t int_of(db::Database& db, std::string_view sql);

// Inserts one row into `table` with the given column values (text) and a made-up value for every
// other NOT NULL column without a default (unique per call, typed by the declared type), so a
// test can fill tables whose other columns it does not care about.
void insert_filler_row(db::Database& db, std::string_view table,
                       const std::vector<std::pair<std::string, std::string>>& values);
std::int64_t count_rows(db::Database& db, std::string_view table, std::string_view where = "1");

// Runs fixed SQL on `dir`/listener.db through a plain connection (no schema build).
void raw_exec(const std::filesystem::path& dir, std::string_view sql);

}  // namespace qv::test
