#include "notes/qel_work.h"

#include "db/database.h"
#include "db/ddl/notes.h"

namespace qv::notes::qel_work {

Status ensure_qel_work_schema(db::Database& db) {
    auto guard = db.lock();
    if (auto made = db.execute_batch(db::ddl::kCreateQelWorkTables); !made) return made;
    // Each fails with "duplicate column name" once the file has it, the usual case.
    for (auto sql : {"ALTER TABLE note_qel_scratchpad ADD COLUMN facts_json TEXT NOT NULL DEFAULT '[]'",
                     "ALTER TABLE note_ai_blocks ADD COLUMN auto_apply INTEGER NOT NULL DEFAULT 0",
                     "ALTER TABLE note_ai_blocks ADD COLUMN next_run_at TEXT"})
        (void)db.execute_batch(sql);
    return {};
}

}  // namespace qv::notes::qel_work
