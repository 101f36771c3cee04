// The notes store: per local scope one default notebook "Notes" whose pages hold blocks of
// text with their provenance, the pinned "Notes Inbox" page, the activity feed and the
// write-only text index. Every later notes feature reads and writes through these operations.
//
//   auto page = notes::store::create_note_page_data(db, " Plan ", std::nullopt);   // title "Plan"
//   auto block = notes::store::add_note_block_data(db, page->id, "decision", "Ship Friday");
//   auto detail = notes::store::get_note_page_data(db, page->id);   // stamps last_opened_at
//
// Scope: every statement on a scoped table (notebooks, pages, proposals, activity, folders)
// filters on the active local scope, and every insert stores it; blocks are confined through
// their page, sources and index records through the block or page found first. Only a missing
// scope is "local_legacy": a failed scope read is the operation's error, so no account's rows
// are ever written to or shown from the legacy scope by accident. A page of another scope
// looks missing.
//
// Errors: the database's own message ("Query returned no rows" for a single-row read that
// finds nothing, db::query_returned_no_rows) or the short texts named below.
//
// Writes: an add or an update runs its check, its write and the page's `updated_at` in one
// immediate transaction, so two handles adding the same text to a page make one block; the
// default notebook and the inbox page are made the same way, once per scope. The record read
// back afterwards is not part of that transaction.
//
// Thread rule: no thread, timer or queue of its own. Each operation runs on its caller's
// thread with the caller's own Database (one per thread, see db/database.h), holding its
// lock for each group of statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "notes/records.h"

namespace qv::db {
class Database;
}

namespace qv::notes::store {

inline constexpr std::string_view kDefaultNotebookTitle = "Notes";
inline constexpr std::string_view kInboxPageTitle = "Notes Inbox";
// Blocks read with a page.
inline constexpr std::int64_t kPageBlockLimit = 500;
// Activity rows the notes home shows.
inline constexpr std::int64_t kHomeActivityLimit = 30;

// Id of the active scope's notebook titled "Notes" (the oldest when there are several), made
// when missing.
Result<std::string> ensure_default_notebook(db::Database& db);
// Id of the default notebook's page titled "Notes Inbox" (a page the user gave that title
// serves), made pinned with its summary and tags ["inbox","ai-review"] when missing.
Result<std::string> ensure_inbox_page(db::Database& db);

// A page with the title trimmed (an empty title is allowed), tags ["user-created"], in the
// given notebook or the default one. A notebook that is missing or of another scope writes
// nothing and fails with the no-row error.
Result<NotePage> create_note_page_data(db::Database& db, std::string_view title,
                                       const std::optional<std::string>& notebook_id);
// The page and its first 500 blocks; stamps the page's `last_opened_at` first.
Result<NotePageDetail> get_note_page_data(db::Database& db, std::string_view page_id);

// Blocks of the active scope: of one page by `sort_order` then `created_at`, or of every page
// by `updated_at` newest first; optionally only of one kind; at most `limit`.
Result<std::vector<NoteBlock>> load_blocks(db::Database& db, const std::optional<std::string>& page_id,
                                           const std::optional<std::string>& kind, std::int64_t limit);
// The block's sources, oldest first, with no scope test (the caller found the block in scope).
Result<std::vector<NoteSource>> load_sources_for_block(db::Database& db, std::string_view block_id);
// The active scope's folders by lower-cased title.
Result<std::vector<NoteFolder>> load_folders(db::Database& db);

// `kind` when it is exactly one of the 17 block kinds, else "text".
std::string_view allowed_kind(std::string_view kind);

// The page's block whose content, trimmed by SQL TRIM (spaces only), equals `content` trimmed
// of Unicode white space; none for blank content, no such block, or one that is not among the
// page's first 500 blocks in scope.
Result<std::optional<NoteBlock>> find_exact_block(db::Database& db, std::string_view page_id,
                                                  std::string_view content);
// A user block at the end of the page, kind mapped by allowed_kind, content kept as given.
// When the page already has a block with that text (find_exact_block) it is returned and
// nothing is written. Fails with "note page not found" for a page that is missing or of another
// scope, and with "created block not found" when the new block is not among the page's first
// 500.
Result<NoteBlock> add_note_block_data(db::Database& db, std::string_view page_id, std::string_view kind,
                                      std::string_view content);
// New content, `version` + 1; kind, JSON columns and position kept. A block that is missing or
// whose page is of another scope fails with the no-row error; "updated block not found" when it
// is not among its page's first 500 blocks afterwards.
Result<NoteBlock> update_note_block_data(db::Database& db, std::string_view block_id, std::string_view content);

// The one writer of the activity feed; `created_at` is the database's clock.
Status insert_activity(db::Database& db, std::string_view event_type, std::string_view title,
                       std::optional<std::string_view> detail = std::nullopt,
                       std::optional<std::string_view> page_id = std::nullopt,
                       std::optional<std::string_view> block_id = std::nullopt,
                       std::optional<std::string_view> proposal_id = std::nullopt);
// Writes the index row "<source_type>:<source_id>", replacing one with that id whole (its
// `created_at` restarts). Nothing reads the index; page deletion removes from it.
Status store_index_record(db::Database& db, std::string_view source_type, std::string_view source_id,
                          std::string_view text, const nlohmann::json& metadata);

// The notes home of the active scope, making the default notebook and the inbox page first:
// every page (pinned first, then the most recently updated), the folders, the newest 60
// pending proposals of which those rated ready, and the newest 30 activity rows.
Result<NotesHome> get_notes_home_data(db::Database& db);

// The first `n` characters (code points) of `text`, with "..." appended when it had more.
std::string truncate(std::string_view text, std::size_t n);

}  // namespace qv::notes::store
