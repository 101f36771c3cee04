/*
 * Reads and writes the notebook's rows in the local database, from notebooks, pages and blocks to
 * activity and index records. Calls that depend on the account take the database lock, read the
 * active local scope and pass it to file-local helpers that filter by it, so a page of another
 * scope looks absent. Adding or editing a block runs in an immediate transaction that also touches
 * the page, and the block is read back afterwards. The default notebook and the inbox page are
 * made on first need, the notebook before the page that belongs to it.
 */
#include "notes/store.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/json_parse.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/database.h"
#include "notes/store_proposals.h"
#include "notes/store_rows.h"
#include "notes/store_shared.h"

namespace qv::notes::store {
namespace {

constexpr std::string_view kDefaultNotebookDescription =
    "Central notebook for user notes, decisions, actions, files, and AI-reviewed meeting material.";
constexpr std::string_view kInboxPageSummary =
    "Reviewable inbox for meeting-fed notes before they are organized into durable pages.";
constexpr std::string_view kInboxPageTags = R"(["inbox","ai-review"])";
constexpr std::string_view kUserPageTags = R"(["user-created"])";
constexpr std::string_view kUserBlockSemantic = R"({"topics":[]})";
constexpr std::string_view kUserBlockContext = R"({"origin":"user"})";

// "text" must stay first: allowed_kind returns the front of this list for a kind it does not know.
constexpr std::array<std::string_view, 17> kBlockKinds = {
    "text",     "file",     "risk",     "topic",    "table",    "quote",      "action",      "metric",         "person",
    "insight",  "decision", "analysis", "question", "timeline", "brainstorm", "code_or_log", "meeting_summary"};

// The block query of load_blocks, one text per filter so each keeps its prepared statement.
// ?1 is the scope; the limit is always the last parameter.
const std::string& store_blocks_sql(bool by_page, bool by_kind) {
    // Index 0 has no filter, 1 filters by kind, 2 by page and 3 by both, which is what the sum in
    // the return line yields. Page lists follow sort_order, while lists across pages put the
    // latest change first. Parameter numbers differ between the texts, so a new filter must be
    // added here and in store_blocks together.
    static const std::array<std::string, 4> sql = [] {
        constexpr std::string_view from = "FROM note_blocks b JOIN note_pages p ON p.id = b.page_id";
        constexpr std::string_view in_page = "ORDER BY b.sort_order ASC, b.created_at ASC";
        constexpr std::string_view recent = "ORDER BY b.updated_at DESC";
        return std::array<std::string, 4>{
            fmt::format("SELECT {} {} WHERE p.local_scope = ?1 {} LIMIT ?2", kBlockColumns, from, recent),
            fmt::format("SELECT {} {} WHERE p.local_scope = ?1 AND b.kind = ?2 {} LIMIT ?3", kBlockColumns, from,
                        recent),
            fmt::format("SELECT {} {} WHERE p.local_scope = ?1 AND b.page_id = ?2 {} LIMIT ?3", kBlockColumns, from,
                        in_page),
            fmt::format("SELECT {} {} WHERE p.local_scope = ?1 AND b.page_id = ?2 AND b.kind = ?3 {} LIMIT ?4",
                        kBlockColumns, from, in_page)};
    }();
    return sql[(by_page ? 2 : 0) + (by_kind ? 1 : 0)];
}

Result<std::vector<NoteBlock>> store_blocks(db::Database& db, const std::string& scope,
                                            const std::optional<std::string>& page_id,
                                            const std::optional<std::string>& kind, std::int64_t limit) {
    const auto& sql = store_blocks_sql(page_id.has_value(), kind.has_value());
    auto read = [&db](const db::Statement& row) { return row_block(db, row); };
    // The parameter lists must follow the numbering in the matching text: scope first, then page,
    // then kind, limit last. Testing the double filter first keeps the single-filter lines from
    // catching it.
    if (page_id && kind) return read_list(db, sql, {scope, *page_id, *kind, limit}, read);
    if (page_id) return read_list(db, sql, {scope, *page_id, limit}, read);
    if (kind) return read_list(db, sql, {scope, *kind, limit}, read);
    return read_list(db, sql, {scope, limit}, read);
}

// The block `id` among the page's first 500 blocks in scope; none when it is not there or the
// list cannot be read.
std::optional<NoteBlock> store_page_block(db::Database& db, const std::string& scope, const std::string& page_id,
                                          std::string_view id) {
    auto blocks = store_blocks(db, scope, page_id, std::nullopt, kPageBlockLimit);
    if (!blocks) return std::nullopt;
    auto it = std::find_if(blocks->begin(), blocks->end(), [&](const NoteBlock& b) { return b.id == id; });
    if (it == blocks->end()) return std::nullopt;
    return std::move(*it);
}

// Turns "no row" into an error, so a success always carries a page. A page of another scope gives
// the same error as a page that does not exist.
Result<NotePage> store_page(db::Database& db, const std::string& scope, std::string_view page_id) {
    static const std::string sql =
        fmt::format("SELECT {} FROM note_pages WHERE id = ?1 AND local_scope = ?2", kPageColumns);
    auto page = db.query_one(sql, {page_id, scope}, row_page);
    if (!page) return std::unexpected(page.error());
    if (!*page) return std::unexpected(db::query_returned_no_rows());
    return std::move(**page);
}

// Gives the first column of the first row. No row is a success with an empty optional, which lets
// callers tell "not there" from a failed query.
Result<std::optional<std::string>> store_id(db::Database& db, std::string_view sql, db::Params params) {
    return db.query_one(sql, params, [](const db::Statement& row) { return row.get<std::string>(0); });
}

// The id `find` returns, or the one `make` writes when `find` gives none. The first look is
// outside any transaction (the row usually exists); the second, with the write, holds the
// file's write lock, so two handles never both make the row.
template <class Find, class Make>
Result<std::string> store_find_or_make(db::Database& db, Find&& find, Make&& make) {
    auto found = find();
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
    return db.transaction(
        [&]() -> Result<std::string> {
            // Say two handles both find nothing outside the transaction. The first inserts and
            // commits; the second waits for the write lock, looks again, finds that id and returns
            // it instead of inserting its own.
            auto again = find();
            if (!again) return std::unexpected(again.error());
            if (*again) return std::move(**again);
            return make();
        },
        db::TxMode::Immediate);
}

// The notebook is recognised by scope and title, not by a stored id, so one whose title was
// changed no longer counts and a new one is made. Should several share the title, the oldest wins.
Result<std::string> store_default_notebook(db::Database& db, const std::string& scope) {
    auto find = [&] {
        return store_id(db,
                        "SELECT id FROM note_notebooks WHERE local_scope = ?1 AND title = ?2 "
                        "ORDER BY created_at ASC LIMIT 1",
                        {scope, kDefaultNotebookTitle});
    };
    auto make = [&]() -> Result<std::string> {
        std::string id = new_uuid_v4();
        auto r = db.execute("INSERT INTO note_notebooks (id, title, description, local_scope) VALUES (?1, ?2, ?3, ?4)",
                            {id, kDefaultNotebookTitle, kDefaultNotebookDescription, scope});
        if (!r) return std::unexpected(r.error());
        return id;
    };
    return store_find_or_make(db, find, make);
}

// Finds a block on the page with the same text apart from outer blanks: "  Call Ann " matches a
// stored "Call Ann". Blank content matches nothing and runs no query, so a blank add is not merged
// with an earlier blank block.
Result<std::optional<NoteBlock>> store_exact_block(db::Database& db, const std::string& scope,
                                                   const std::string& page_id, std::string_view content) {
    auto trimmed = trim_unicode(content);
    if (trimmed.empty()) return std::optional<NoteBlock>{};
    // SQL TRIM takes spaces only: a stored "Call Ann\n" stays unmatched, as it always has been.
    auto id = store_id(db, "SELECT id FROM note_blocks WHERE page_id = ?1 AND TRIM(content) = ?2 LIMIT 1",
                       {page_id, trimmed});
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::optional<NoteBlock>{};
    return store_page_block(db, scope, page_id, **id);
}

// What the write step of an add found or made.
struct StoreAdded {
    // One of the two is filled. `existing` means that nothing was written; otherwise new_id names
    // the inserted row, which is read back after the transaction.
    std::optional<NoteBlock> existing;
    std::string new_id;
};

}  // namespace

namespace shared {

// Moves the page up the home list, which sorts by updated_at within pinned and unpinned pages. A
// page that is not in the scope changes no row and is still a success, so callers check for the
// page themselves.
Status touch_page(db::Database& db, std::string_view scope, std::string_view page_id) {
    auto r = db.execute("UPDATE note_pages SET updated_at = datetime('now') WHERE id = ?1 AND local_scope = ?2",
                        {page_id, scope});
    if (!r) return std::unexpected(r.error());
    return {};
}

double next_sort_order(db::Database& db, std::string_view scope, std::string_view page_id) {
    auto next = db.query_one(
        "SELECT COALESCE(MAX(b.sort_order), 0) + 1 FROM note_blocks b JOIN note_pages p ON p.id = b.page_id "
        "WHERE b.page_id = ?1 AND p.local_scope = ?2",
        {page_id, scope}, [](const db::Statement& row) { return row.get<double>(0); });
    return next && *next ? **next : 1.0;
}

// INSERT from a SELECT with EXISTS makes the page check and the write one statement. When the page
// is not in the scope it inserts nothing and returns 0 without an error, so the caller must test
// the count.
Result<int> insert_block(db::Database& db, std::string_view scope, const NewBlock& block) {
    return db.execute(
        "INSERT INTO note_blocks (id, page_id, kind, content, semantic_json, ai_context_json, sort_order, "
        "user_owned, created_by) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9 "
        "WHERE EXISTS (SELECT 1 FROM note_pages WHERE id = ?2 AND local_scope = ?10)",
        {block.id, block.page_id, block.kind, block.content, block.semantic_json, block.ai_context_json,
         block.sort_order, block.user_owned ? 1 : 0, block.created_by, scope});
}

}  // namespace shared

Result<std::string> ensure_default_notebook(db::Database& db) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    return store_default_notebook(db, *scope);
}

// The notebook comes first because its id is part of both the search for the inbox and the new
// row. The page is inserted with pinned = 1, which puts it in the first group of the home list.
Result<std::string> ensure_inbox_page(db::Database& db) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto notebook = store_default_notebook(db, *scope);
    if (!notebook) return std::unexpected(notebook.error());
    auto find = [&] {
        return store_id(db, "SELECT id FROM note_pages WHERE local_scope = ?1 AND notebook_id = ?2 AND title = ?3 LIMIT 1",
                        {*scope, *notebook, kInboxPageTitle});
    };
    auto make = [&]() -> Result<std::string> {
        std::string id = new_uuid_v4();
        auto r = db.execute(
            "INSERT INTO note_pages (id, notebook_id, title, summary, tags, pinned, local_scope) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6)",
            {id, *notebook, kInboxPageTitle, kInboxPageSummary, kInboxPageTags, *scope});
        if (!r) return std::unexpected(r.error());
        return id;
    };
    return store_find_or_make(db, find, make);
}

Result<NotePage> create_note_page_data(db::Database& db, std::string_view title,
                                       const std::optional<std::string>& notebook_id) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // Made even when a notebook is named, so a scope always has its default notebook.
    auto default_notebook = store_default_notebook(db, *scope);
    if (!default_notebook) return std::unexpected(default_notebook.error());
    const std::string& notebook = notebook_id ? *notebook_id : *default_notebook;
    std::string id = new_uuid_v4();
    // A notebook id that is not in this scope inserts no row and raises no error here. The case
    // surfaces on the last line, where store_page finds nothing under the new id and returns its
    // no-rows error.
    auto inserted = db.execute(
        "INSERT INTO note_pages (id, notebook_id, title, tags, local_scope) SELECT ?1, ?2, ?3, ?4, ?5 "
        "WHERE EXISTS (SELECT 1 FROM note_notebooks WHERE id = ?2 AND local_scope = ?5)",
        {id, notebook, trim_unicode(title), kUserPageTags, *scope});
    if (!inserted) return std::unexpected(inserted.error());
    return store_page(db, *scope, id);
}

// Opening a page is also a write: last_opened_at is stamped before the reads. updated_at is left
// alone, so looking at a page does not move it in the home list. For an unknown page the update
// changes nothing and store_page reports the missing row.
Result<NotePageDetail> get_note_page_data(db::Database& db, std::string_view page_id) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto opened = db.execute("UPDATE note_pages SET last_opened_at = datetime('now') WHERE id = ?1 AND local_scope = ?2",
                             {page_id, *scope});
    if (!opened) return std::unexpected(opened.error());
    auto page = store_page(db, *scope, page_id);
    if (!page) return std::unexpected(page.error());
    auto blocks = store_blocks(db, *scope, page->id, std::nullopt, kPageBlockLimit);
    if (!blocks) return std::unexpected(blocks.error());
    return NotePageDetail{.page = std::move(*page), .blocks = std::move(*blocks)};
}

// The filters also decide the order: a page id brings page order, and its absence brings the
// latest changes first, with or without a kind.
Result<std::vector<NoteBlock>> load_blocks(db::Database& db, const std::optional<std::string>& page_id,
                                           const std::optional<std::string>& kind, std::int64_t limit) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    return store_blocks(db, *scope, page_id, kind, limit);
}

Result<std::vector<NoteSource>> load_sources_for_block(db::Database& db, std::string_view block_id) {
    static const std::string sql =
        fmt::format("SELECT {} FROM note_sources WHERE block_id = ?1 ORDER BY created_at ASC", kSourceColumns);
    return read_list(db, sql, {block_id}, row_source);
}

// LOWER sorts without regard to ASCII case, so "apples" comes before "Zebra".
Result<std::vector<NoteFolder>> load_folders(db::Database& db) {
    static const std::string sql = fmt::format(
        "SELECT {} FROM note_folders WHERE local_scope = ?1 ORDER BY LOWER(title) ASC", kFolderColumns);
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    return read_list(db, sql, {*scope}, row_folder);
}

// The comparison is exact, so "risk" passes and "Risk" becomes "text". The view returned points
// into the constant list, never into the argument, and so outlives whatever the caller passed.
std::string_view allowed_kind(std::string_view kind) {
    auto it = std::find(kBlockKinds.begin(), kBlockKinds.end(), kind);
    return it == kBlockKinds.end() ? kBlockKinds.front() : *it;
}

Result<std::optional<NoteBlock>> find_exact_block(db::Database& db, std::string_view page_id,
                                                  std::string_view content) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    return store_exact_block(db, *scope, std::string(page_id), content);
}

// The search for the same text, the insert and the touch of the page share one immediate
// transaction, so two adds of the same text cannot both miss each other's row and insert it twice.
Result<NoteBlock> add_note_block_data(db::Database& db, std::string_view page_id, std::string_view kind,
                                      std::string_view content) {
    auto guard = db.lock();
    const std::string page(page_id);
    // Filled in the transaction and kept outside it, because the read-back must use the same scope
    // the row was written under.
    std::string scope;
    auto added = db.transaction(
        [&]() -> Result<StoreAdded> {
            auto active = db.current_local_scope();
            if (!active) return std::unexpected(active.error());
            scope = std::move(*active);
            auto existing = store_exact_block(db, scope, page, content);
            if (!existing) return std::unexpected(existing.error());
            // A match is returned as it stands: the requested kind is ignored, and neither the
            // page's time nor the sort order changes.
            if (*existing) return StoreAdded{.existing = std::move(*existing), .new_id = {}};
            std::string id = new_uuid_v4();
            auto inserted = shared::insert_block(db, scope,
                                                 {.id = id,
                                                  .page_id = page,
                                                  .kind = allowed_kind(kind),
                                                  .content = content,
                                                  .semantic_json = kUserBlockSemantic,
                                                  .ai_context_json = kUserBlockContext,
                                                  .sort_order = shared::next_sort_order(db, scope, page),
                                                  .user_owned = true,
                                                  .created_by = "user"});
            if (!inserted) return std::unexpected(inserted.error());
            // Zero rows means the EXISTS test failed, that is, the page is unknown or belongs to
            // another scope.
            if (*inserted == 0) return std::unexpected(Error("note page not found", ErrorKind::NotFound));
            if (auto touched = shared::touch_page(db, scope, page); !touched) return std::unexpected(touched.error());
            return StoreAdded{.existing = std::nullopt, .new_id = std::move(id)};
        },
        db::TxMode::Immediate);
    if (!added) return std::unexpected(added.error());
    if (added->existing) return std::move(*added->existing);
    auto block = store_page_block(db, scope, page, added->new_id);
    if (!block) return std::unexpected(Error("created block not found", ErrorKind::NotFound));
    return std::move(*block);
}

// The page is looked up first for two reasons: a block that is not in the scope is reported before
// anything is written, and touch_page and the read-back need the page id. The content is stored as
// given, outer blanks included.
Result<NoteBlock> update_note_block_data(db::Database& db, std::string_view block_id, std::string_view content) {
    auto guard = db.lock();
    std::string scope;
    auto page = db.transaction(
        [&]() -> Result<std::string> {
            auto active = db.current_local_scope();
            if (!active) return std::unexpected(active.error());
            scope = std::move(*active);
            auto page_id = store_id(db,
                                    "SELECT b.page_id FROM note_blocks b JOIN note_pages p ON p.id = b.page_id "
                                    "WHERE b.id = ?1 AND p.local_scope = ?2",
                                    {block_id, scope});
            if (!page_id) return std::unexpected(page_id.error());
            if (!*page_id) return std::unexpected(db::query_returned_no_rows());
            auto updated = db.execute(
                "UPDATE note_blocks SET content = ?1, updated_at = datetime('now'), version = version + 1 "
                "WHERE id = ?2 AND page_id IN (SELECT id FROM note_pages WHERE local_scope = ?3)",
                {content, block_id, scope});
            if (!updated) return std::unexpected(updated.error());
            if (auto touched = shared::touch_page(db, scope, **page_id); !touched)
                return std::unexpected(touched.error());
            return std::move(**page_id);
        },
        db::TxMode::Immediate);
    if (!page) return std::unexpected(page.error());
    auto block = store_page_block(db, scope, *page, block_id);
    if (!block) return std::unexpected(Error("updated block not found", ErrorKind::NotFound));
    return std::move(*block);
}

// Each call makes a new id, so two equal events give two rows. The page, block and proposal are
// optional links; the scope is the active one.
Status insert_activity(db::Database& db, std::string_view event_type, std::string_view title,
                       std::optional<std::string_view> detail, std::optional<std::string_view> page_id,
                       std::optional<std::string_view> block_id, std::optional<std::string_view> proposal_id) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto r = db.execute(
        "INSERT INTO note_activity (id, event_type, title, detail, page_id, block_id, proposal_id, local_scope) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {new_uuid_v4(), event_type, title, detail, page_id, block_id, proposal_id, *scope});
    if (!r) return std::unexpected(r.error());
    return {};
}

Status store_index_record(db::Database& db, std::string_view source_type, std::string_view source_id,
                          std::string_view text, const nlohmann::json& metadata) {
    // The id is built from type and source, for example "block:42", so indexing the same source
    // again replaces its row rather than adding one. The embedding is reset to NULL with it, since
    // a vector made from the old text would no longer fit the new one.
    auto r = db.execute(
        "INSERT OR REPLACE INTO note_embeddings (id, source_type, source_id, text_for_embedding, metadata_json, "
        "embedding, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, datetime('now'))",
        {fmt::format("{}:{}", source_type, source_id), source_type, source_id, text, dump_json(metadata)});
    if (!r) return std::unexpected(r.error());
    return {};
}

// The functions called here take the lock again while it is held, so it has to be one the same
// thread can re-enter. Notebook and inbox are made before the pages are listed, which gives a new
// scope its inbox on the first visit. One failed part fails the whole home.
Result<NotesHome> get_notes_home_data(db::Database& db) {
    static const std::string pages_sql = fmt::format(
        "SELECT {} FROM note_pages WHERE local_scope = ?1 ORDER BY pinned DESC, updated_at DESC", kPageColumns);
    // rowid breaks ties among rows written in the same second, newest first.
    static const std::string activity_sql =
        fmt::format("SELECT {} FROM note_activity WHERE local_scope = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2",
                    kActivityColumns);
    auto guard = db.lock();
    if (auto notebook = ensure_default_notebook(db); !notebook) return std::unexpected(notebook.error());
    if (auto inbox = ensure_inbox_page(db); !inbox) return std::unexpected(inbox.error());
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    NotesHome home;
    auto pages = read_list(db, pages_sql, {*scope}, row_page);
    if (!pages) return std::unexpected(pages.error());
    home.pages = std::move(*pages);
    auto folders = load_folders(db);
    if (!folders) return std::unexpected(folders.error());
    home.folders = std::move(*folders);
    auto pending = load_proposals(db, std::string("pending"), kHomePendingProposalLimit);
    if (!pending) return std::unexpected(pending.error());
    home.pending_proposals = std::move(*pending);
    auto activity = read_list(db, activity_sql, {*scope, kHomeActivityLimit}, row_activity);
    if (!activity) return std::unexpected(activity.error());
    home.activity = std::move(*activity);
    return home;
}

// Counts whole UTF-8 characters, and the mark comes on top of n: "abcdef" cut to 4 gives
// "abcd...", 7 characters long. Text of n characters or fewer comes back unchanged, which the
// equal sizes show.
std::string truncate(std::string_view text, std::size_t n) {
    auto head = take_utf8_chars(text, n);
    if (head.size() == text.size()) return std::string(text);
    return std::string(head) + "...";
}

}  // namespace qv::notes::store
