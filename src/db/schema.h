// The schema builder, run by every Database::open. Additive and idempotent: tables and indexes
// are created when missing, later columns are added by ALTER TABLE ADD COLUMN statements
// whose failure is ignored (usually "duplicate column name"), and nothing is ever dropped.
// There is no version number: a file of any earlier shape is brought up to date in one pass.
#pragma once

#include <string_view>

#include "core/error.h"

namespace qv::db {

class Database;

// Fails only when a table or index batch fails; the statements before it stay applied.
Status build_schema(Database& db);

// Runs one ALTER TABLE ADD COLUMN of a later migration. "duplicate column name" (the column is
// there already, the usual case) is no failure; any other is logged as "<what> failed: <error>".
void add_column_logged(Database& db, std::string_view alter_sql, std::string_view what);

}  // namespace qv::db
