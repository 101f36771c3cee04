// The store of the assistant's work on note pages: a work is one job on one page, each pass of
// it a run; the lens items it extracts and the page-editor controller's state hang off it.
//
//   if (auto ok = notes::qel_work::ensure_qel_work_schema(db); !ok) return std::unexpected(ok.error());
//
// Thread rule: the caller's Database on the caller's thread, holding its lock throughout.
#pragma once

#include "core/error.h"

namespace qv::db {
class Database;
}

namespace qv::notes::qel_work {

// Makes the four work tables and their indexes when missing, then adds the columns older files
// lack (`note_qel_scratchpad.facts_json`, `note_ai_blocks.auto_apply` and `next_run_at`).
// Idempotent; only a failure to make the tables is returned. Runs before every use.
Status ensure_qel_work_schema(db::Database& db);

}  // namespace qv::notes::qel_work
