/*
 * Changes pages and blocks inside scoped_write callbacks, which receive the active scope. Each
 * change and its activity row are made in the same callback, so a failure of either becomes the
 * result of the whole write. A target that the scope does not hold ends in the no-row error.
 * Rename and pin load the page again once the write has succeeded, while the deletes build their
 * JSON answer inside the callback.
 */
#include "notes/manage.h"

#include "core/unicode.h"
#include "db/database.h"
#include "notes/store.h"
#include "notes/store_shared.h"

namespace qv::notes::manage {
namespace {

using Json = nlohmann::json;

// What goes with a page, children before their parents (foreign keys are enforced), each
// statement taking the page id as ?1. The controller state of its works goes too: the page's
// text would outlive the page there.
constexpr std::string_view kPageCascade[] = {
    "DELETE FROM note_ai_block_runs WHERE work_id IN (SELECT id FROM note_ai_blocks WHERE page_id = ?1)",
    "DELETE FROM note_lens_items WHERE page_id = ?1",
    "DELETE FROM note_qel_scratchpad WHERE work_id IN (SELECT id FROM note_ai_blocks WHERE page_id = ?1)",
    "DELETE FROM note_ai_blocks WHERE page_id = ?1",
    "DELETE FROM note_assets WHERE page_id = ?1",
    "DELETE FROM note_sources WHERE block_id IN (SELECT id FROM note_blocks WHERE page_id = ?1)",
    "DELETE FROM note_embeddings WHERE (source_type = 'note_page' AND source_id = ?1) "
    "OR source_id IN (SELECT id FROM note_blocks WHERE page_id = ?1)",
    "UPDATE note_proposals SET status = 'rejected', decided_at = datetime('now') "
    "WHERE target_page_id = ?1 AND status IN ('pending', 'researching', 'drafting')",
    "DELETE FROM note_blocks WHERE page_id = ?1",
    "DELETE FROM note_activity WHERE page_id = ?1",
};

// Loads the page's detail and moves out just the page, so callers return what is stored, including
// the new updated_at, and not the values they passed in.
Result<NotePage> manage_read_page(db::Database& db, std::string_view page_id) {
    auto detail = store::get_note_page_data(db, page_id);
    if (!detail) return std::unexpected(detail.error());
    return std::move(detail->page);
}

// Two layers of outcome: the outer error is a failed query, the inner nullopt is a query without a
// row. Callers have to test both before using the text; an empty string still counts as a row.
Result<std::optional<std::string>> manage_text(db::Database& db, std::string_view sql, db::Params params) {
    return db.query_one(sql, params, [](const db::Statement& row) { return row.get<std::string>(0); });
}

}  // namespace

Result<NotePage> rename_note_page_data(db::Database& db, std::string_view page_id, std::string_view title) {
    // A title of blanks is refused here, before any write starts. The trimmed text is a view into
    // the caller's title, which stays valid while the callback runs.
    const auto trimmed = trim_unicode(title);
    if (trimmed.empty()) return std::unexpected(Error("page title cannot be empty", ErrorKind::InvalidArgument));
    auto renamed = store::shared::scoped_write(db, [&](const std::string& scope) -> Status {
        auto updated = db.execute(
            "UPDATE note_pages SET title = ?1, updated_at = datetime('now') WHERE id = ?2 AND local_scope = ?3",
            {trimmed, page_id, scope});
        if (!updated) return std::unexpected(updated.error());
        // A page of another scope (or none) renamed nothing: no feed row claims it was.
        if (*updated == 0) return std::unexpected(db::query_returned_no_rows());
        return store::insert_activity(db, "page_renamed", "Page renamed", trimmed, page_id);
    });
    if (!renamed) return std::unexpected(renamed.error());
    // This read follows the finished write, so an error from it does not mean that the rename was
    // undone.
    return manage_read_page(db, page_id);
}

Result<NotePage> set_note_page_pinned_data(db::Database& db, std::string_view page_id, bool pinned) {
    auto set = store::shared::scoped_write(db, [&](const std::string& scope) -> Status {
        // Pinning a page that is already pinned still matches its row: the count is 1, updated_at
        // moves and another activity row is added.
        auto updated = db.execute(
            "UPDATE note_pages SET pinned = ?1, updated_at = datetime('now') WHERE id = ?2 AND local_scope = ?3",
            {pinned ? 1 : 0, page_id, scope});
        if (!updated) return std::unexpected(updated.error());
        if (*updated == 0) return std::unexpected(db::query_returned_no_rows());
        return pinned ? store::insert_activity(db, "page_pinned", "Page pinned", std::nullopt, page_id)
                      : store::insert_activity(db, "page_unpinned", "Page unpinned", std::nullopt, page_id);
    });
    if (!set) return std::unexpected(set.error());
    return manage_read_page(db, page_id);
}

Result<Json> delete_note_page_data(db::Database& db, std::string_view page_id) {
    return store::shared::scoped_write(db, [&](const std::string& scope) -> Result<Json> {
        // This lookup is also the scope check for the cascade, whose statements filter by page id
        // alone; it must stay ahead of them. The title is kept because the feed row and the answer
        // need it after the page is gone.
        auto title =
            manage_text(db, "SELECT title FROM note_pages WHERE id = ?1 AND local_scope = ?2", {page_id, scope});
        if (!title) return std::unexpected(title.error());
        if (!*title) return std::unexpected(db::query_returned_no_rows());
        // Array order matters: runs and scratchpad rows are found through note_ai_blocks, sources
        // and embeddings through note_blocks. With those parents deleted first, the subqueries
        // would find nothing to remove. The first failure stops the loop.
        for (auto sql : kPageCascade)
            if (auto r = db.execute(sql, {page_id}); !r) return std::unexpected(r.error());
        auto deleted = db.execute("DELETE FROM note_pages WHERE id = ?1 AND local_scope = ?2", {page_id, scope});
        if (!deleted) return std::unexpected(deleted.error());
        // Logged after the cascade, which clears the page's own activity, and without a page id,
        // since that page no longer exists.
        if (*deleted > 0)
            if (auto logged = store::insert_activity(db, "page_deleted", "Page deleted", **title); !logged)
                return std::unexpected(logged.error());
        return Json{{"deleted", *deleted}, {"page_id", page_id}, {"title", **title}};
    });
}

Result<Json> delete_note_block_data(db::Database& db, std::string_view block_id) {
    return store::shared::scoped_write(db, [&](const std::string& scope) -> Result<Json> {
        // The join yields the owning page and proves that it is in the scope; the statements below
        // rely on this and do not test the scope of the block again.
        auto page = manage_text(db,
                                "SELECT b.page_id FROM note_blocks b JOIN note_pages p ON p.id = b.page_id "
                                "WHERE b.id = ?1 AND p.local_scope = ?2",
                                {block_id, scope});
        if (!page) return std::unexpected(page.error());
        if (!*page) return std::unexpected(db::query_returned_no_rows());
        const std::string& page_id = **page;
        // Sources refer to the block, so they go first, as foreign keys are enforced.
        if (auto r = db.execute("DELETE FROM note_sources WHERE block_id = ?1", {block_id}); !r)
            return std::unexpected(r.error());
        auto deleted = db.execute("DELETE FROM note_blocks WHERE id = ?1 AND page_id = ?2", {block_id, page_id});
        if (!deleted) return std::unexpected(deleted.error());
        // The page outlives its block, so it is touched, and the activity row can carry its id
        // beside that of the removed block.
        if (auto touched = store::shared::touch_page(db, scope, page_id); !touched)
            return std::unexpected(touched.error());
        if (*deleted > 0)
            if (auto logged = store::insert_activity(db, "block_deleted", "Note removed", std::nullopt, page_id, block_id);
                !logged)
                return std::unexpected(logged.error());
        return Json{{"deleted", *deleted}, {"page_id", page_id}};
    });
}

}  // namespace qv::notes::manage
