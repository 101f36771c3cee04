// The schema builder, run by every Database::open. Additive and idempotent: tables and indexes
// are created when missing, later columns are added by ALTER TABLE ADD COLUMN statements
// whose failure is ignored (usually "duplicate column name"), and nothing is ever dropped.
// There is no version number: a file of any earlier shape is brought up to date in one pass.
#pragma once

#include "core/error.h"

namespace qv::db {

class Database;

// Fails only when a table or index batch fails; the statements before it stay applied.
Status build_schema(Database& db);

}  // namespace qv::db
