// Managing pages and blocks: renaming, pinning and deleting a page, deleting a block.
//
//   auto page = notes::manage::rename_note_page_data(db, page_id, " Plan ");   // title "Plan"
//   auto gone = notes::manage::delete_note_page_data(db, page_id);   // {"deleted":1,...}
//
// Deleting a page removes everything that hangs off it, in one immediate transaction (all or
// nothing): the runs, lens items, controller state and rows of its assistant works, its asset
// rows (the copied files stay on disk), its blocks with their sources, its index records and
// its activity rows; proposals on it still open ("pending", "researching", "drafting") become
// "rejected", decided ones stay. One "page_deleted" row without a page id remains. It needs
// the tables of both upgrades (document::ensure_document_schema, qel_work::ensure_qel_work_schema).
//
// Rename and pin read the page back through store::get_note_page_data, which stamps its
// `last_opened_at`; for a page not in the scope that read fails with the no-row error after
// the activity row was written.
//
// Thread rule: the caller's Database on the caller's thread.
#pragma once

#include <string_view>

#include "core/error.h"
#include "notes/records.h"

namespace qv::db {
class Database;
}

namespace qv::notes::manage {

// "page title cannot be empty"; the title is stored trimmed.
Result<NotePage> rename_note_page_data(db::Database& db, std::string_view page_id, std::string_view title);
Result<NotePage> set_note_page_pinned_data(db::Database& db, std::string_view page_id, bool pinned);
// {"deleted","page_id","title"}; the no-row error, deleting nothing, for a page not in the scope.
Result<nlohmann::json> delete_note_page_data(db::Database& db, std::string_view page_id);
// The block and its sources (its index records stay). {"deleted","page_id"}; the no-row error
// for a block whose page is not in the scope.
Result<nlohmann::json> delete_note_block_data(db::Database& db, std::string_view block_id);

}  // namespace qv::notes::manage
