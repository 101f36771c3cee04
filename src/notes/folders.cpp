/*
 * Maintains the tree of note folders, linked by parent_folder_id, and files pages into it.
 * Creating or moving a folder under a parent first walks the stored links, so that the tree gains
 * no cycle and stays within the depth cap. Writers hold the handle's lock and do their checks and
 * updates inside one scoped_write call, whose scope is passed down to the helpers so that all of
 * them look at the same folders. Create, rename and move then read the folder back under the same
 * lock. Deleting a folder lifts its contents to its parent instead of deleting them.
 */
#include "notes/folders.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/unicode.h"
#include "core/uuid.h"
#include "db/database.h"
#include "notes/store.h"
#include "notes/store_shared.h"

namespace qv::notes::folders {
namespace {

using Json = nlohmann::json;

// The longest chain the depth walk follows: one past the cap, so a seventh folder is an error.
constexpr std::size_t kWalkLimit = kMaxFolderDepth + 1;

// Refused input is the default kind; callers pass NotFound when a folder or page is missing.
Error folders_error(std::string text, ErrorKind kind = ErrorKind::InvalidArgument) {
    return Error(std::move(text), kind);
}

// Create and move share this text, so both report the limit in the same words.
Error folders_nesting_error() {
    return folders_error(fmt::format("folder nesting limit reached ({} levels)", kMaxFolderDepth));
}

// A top-level folder (NULL parent) and an id with no row in the scope both give an empty optional.
// A walk therefore ends at a dangling or foreign parent as it would at a root.
Result<std::optional<std::string>> folders_parent(db::Database& db, const std::string& scope, std::string_view id) {
    auto parent = db.query_one("SELECT parent_folder_id FROM note_folders WHERE id = ?1 AND local_scope = ?2",
                               {id, scope},
                               [](const db::Statement& row) { return row.get<std::optional<std::string>>(0); });
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) return std::optional<std::string>{};
    return std::move(**parent);
}

// A folder of another scope counts as missing, which keeps links from crossing scopes.
Result<bool> folders_exists(db::Database& db, const std::string& scope, std::string_view id) {
    auto n = db.query_one("SELECT COUNT(*) FROM note_folders WHERE id = ?1 AND local_scope = ?2", {id, scope},
                          [](const db::Statement& row) { return row.get<std::int64_t>(0); });
    if (!n) return std::unexpected(n.error());
    return n->value_or(0) > 0;
}

// Counts the folders from `id` up to its root, both included: no id gives 0, a top-level folder 1,
// its child 2. An id that does not exist also gives 1, as it is counted before its parent is
// looked up, so create and move test existence first.
Result<std::size_t> folders_depth(db::Database& db, const std::string& scope, const std::optional<std::string>& id) {
    std::vector<std::string> visited;
    std::optional<std::string> current = id;
    std::size_t depth = 0;
    while (current) {
        // Stored links A to B and B to A are caught on the third step, when A turns up again. The
        // linear search is cheap because the limit below keeps the list short.
        if (std::find(visited.begin(), visited.end(), *current) != visited.end())
            return std::unexpected(
                folders_error(fmt::format("folder hierarchy contains a cycle (involving id {})", *current)));
        visited.push_back(*current);
        // `depth` is the number of folders already passed. A chain of exactly kWalkLimit folders
        // still returns its length, one past the cap, and the callers' comparisons refuse it; a
        // longer one becomes an error here.
        if (depth == kWalkLimit)
            return std::unexpected(
                folders_error(fmt::format("folder hierarchy deeper than the {}-level cap", kMaxFolderDepth)));
        // A failed lookup is the walk's error: a depth that stopped short would let the tree grow too deep.
        auto parent = folders_parent(db, scope, *current);
        if (!parent) return std::unexpected(parent.error());
        current = std::move(*parent);
        ++depth;
    }
    return depth;
}

// The levels of the folder's subtree, itself included (1 for a leaf); bounded so a stored
// cycle cannot run it forever.
Result<std::size_t> folders_height(db::Database& db, const std::string& scope, std::string_view id) {
    // The seed row puts the folder itself at level 1, so a leaf or an unknown id gives 1. UNION
    // ALL does not drop repeated rows, so the level test is what ends a cycle. By then the level
    // has passed the cap, and a move of such a folder is refused.
    auto height = db.query_one(
        "WITH RECURSIVE sub(id, level) AS (SELECT ?1, 1 UNION ALL "
        "SELECT f.id, sub.level + 1 FROM note_folders f JOIN sub ON f.parent_folder_id = sub.id "
        "WHERE f.local_scope = ?2 AND sub.level <= ?3) SELECT MAX(level) FROM sub",
        {id, scope, static_cast<std::int64_t>(kWalkLimit)},
        [](const db::Statement& row) { return row.get<std::int64_t>(0); });
    if (!height) return std::unexpected(height.error());
    return static_cast<std::size_t>(height->value_or(1));
}

// Whether walking up from `parent` reaches `folder`. A walk that meets a folder twice, or runs
// past the depth cap, stops: the depth check that follows reports it.
Result<bool> folders_reaches(db::Database& db, const std::string& scope, const std::string& parent,
                             std::string_view folder) {
    // Starts with `parent` itself, so a folder reaches itself at once. With A above B above C,
    // moving A under C walks C, B, A and returns true.
    std::optional<std::string> current = parent;
    for (std::size_t steps = 0; current && steps <= kWalkLimit; ++steps) {
        if (*current == folder) return true;
        auto up = folders_parent(db, scope, *current);
        if (!up) return std::unexpected(up.error());
        current = std::move(*up);
    }
    return false;
}

// Picks the folder out of the full list that load_folders returns. `vanished` is the text for a
// folder that is gone after the caller's write; the callers still hold the lock, so other threads
// on this handle cannot slip in before the read.
Result<NoteFolder> folders_read_back(db::Database& db, std::string_view id, std::string_view vanished) {
    auto all = store::load_folders(db);
    if (!all) return std::unexpected(all.error());
    auto it = std::find_if(all->begin(), all->end(), [&](const NoteFolder& f) { return f.id == id; });
    if (it == all->end()) return std::unexpected(folders_error(std::string(vanished), ErrorKind::NotFound));
    return std::move(*it);
}

}  // namespace

Result<bool> folder_exists(db::Database& db, std::string_view folder_id) {
    // Covers both the scope lookup and the query, so both see the same active scope.
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    return folders_exists(db, *scope, folder_id);
}

// Locks around the whole walk, so a move through the same handle cannot change the links halfway.
// Without a folder the depth is 0.
Result<std::size_t> depth_of(db::Database& db, const std::optional<std::string>& folder_id) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    return folders_depth(db, *scope, folder_id);
}

Result<NoteFolder> create_note_folder_data(db::Database& db, std::string_view title,
                                           const std::optional<std::string>& parent_folder_id) {
    const auto trimmed = trim_unicode(title);
    // Tested after trimming, so a title of white space alone is refused, before any lock is taken.
    // Equal titles are not checked for here.
    if (trimmed.empty()) return std::unexpected(folders_error("folder title cannot be empty"));
    auto guard = db.lock();
    // Made outside the write so that the same id can be used to read the folder back.
    const std::string id = new_uuid_v4();
    auto made = store::shared::scoped_write(db, [&](const std::string& scope) -> Status {
        if (parent_folder_id) {
            auto exists = folders_exists(db, scope, *parent_folder_id);
            if (!exists) return std::unexpected(exists.error());
            if (!*exists) return std::unexpected(folders_error("parent folder does not exist", ErrorKind::NotFound));
            auto depth = folders_depth(db, scope, parent_folder_id);
            if (!depth) return std::unexpected(depth.error());
            // The new folder takes one level below its parent. Taking a cap of 6, a parent at
            // depth 5 is accepted and one at depth 6 is refused.
            if (*depth >= kMaxFolderDepth) return std::unexpected(folders_nesting_error());
        }
        // An absent parent is bound as NULL, which makes a top-level folder; that case needs none
        // of the checks above.
        auto inserted =
            db.execute("INSERT INTO note_folders (id, title, parent_folder_id, local_scope) VALUES (?1, ?2, ?3, ?4)",
                       {id, trimmed, parent_folder_id, scope});
        if (!inserted) return std::unexpected(inserted.error());
        // The result of the log entry is the result of the write, so a failure to log makes the
        // whole call fail.
        return store::insert_activity(db, "folder_created", "Folder created", trimmed);
    });
    if (!made) return std::unexpected(made.error());
    return folders_read_back(db, id, "folder vanished after insert");
}

Result<NoteFolder> rename_note_folder_data(db::Database& db, std::string_view folder_id, std::string_view title) {
    const auto trimmed = trim_unicode(title);
    if (trimmed.empty()) return std::unexpected(folders_error("folder title cannot be empty"));
    auto guard = db.lock();
    auto renamed = store::shared::scoped_write(db, [&](const std::string& scope) -> Status {
        auto updated = db.execute(
            "UPDATE note_folders SET title = ?1, updated_at = datetime('now') WHERE id = ?2 AND local_scope = ?3",
            {trimmed, folder_id, scope});
        if (!updated) return std::unexpected(updated.error());
        // No row matched, so the id is unknown in this scope. Leaving here keeps a rename that did
        // not happen out of the activity log.
        if (*updated == 0) return std::unexpected(folders_error("folder not found", ErrorKind::NotFound));
        return store::insert_activity(db, "folder_renamed", "Folder renamed", trimmed);
    });
    if (!renamed) return std::unexpected(renamed.error());
    return folders_read_back(db, folder_id, "folder vanished after rename");
}

Result<NoteFolder> move_note_folder_data(db::Database& db, std::string_view folder_id,
                                         const std::optional<std::string>& parent_folder_id) {
    auto guard = db.lock();
    auto moved = store::shared::scoped_write(db, [&](const std::string& scope) -> Status {
        // A move to the top level skips the checks: a folder without a parent closes no cycle, and
        // its subtree gets no deeper than it was.
        if (parent_folder_id) {
            const auto& parent = *parent_folder_id;
            // The walk below would find this case as well; testing it first gives a clearer
            // message.
            if (parent == folder_id) return std::unexpected(folders_error("folder cannot be its own parent"));
            auto exists = folders_exists(db, scope, parent);
            if (!exists) return std::unexpected(exists.error());
            if (!*exists) return std::unexpected(folders_error("parent folder does not exist", ErrorKind::NotFound));
            // Must come before the update. Putting a folder under its own descendant would cut the
            // whole branch off from the top level, and later walks would go round in it.
            auto cycle = folders_reaches(db, scope, parent, folder_id);
            if (!cycle) return std::unexpected(cycle.error());
            if (*cycle) return std::unexpected(folders_error("move would create a cycle in the folder tree"));
            auto depth = folders_depth(db, scope, parent);
            if (!depth) return std::unexpected(depth.error());
            // The folder's own subtree moves with it, so its height counts below the parent.
            auto height = folders_height(db, scope, folder_id);
            if (!height) return std::unexpected(height.error());
            // Taking a cap of 6, a parent at depth 4 accepts a subtree of height 2, whose deepest
            // folder lands on level 6, but not one of height 3.
            if (*depth >= kMaxFolderDepth || *depth + *height > kMaxFolderDepth)
                return std::unexpected(folders_nesting_error());
        }
        auto updated = db.execute(
            "UPDATE note_folders SET parent_folder_id = ?1, updated_at = datetime('now') "
            "WHERE id = ?2 AND local_scope = ?3",
            {parent_folder_id, folder_id, scope});
        if (!updated) return std::unexpected(updated.error());
        // An unknown folder is noticed only here; the checks above treat its id as a single leaf.
        if (*updated == 0) return std::unexpected(folders_error("folder not found", ErrorKind::NotFound));
        return {};
    });
    if (!moved) return std::unexpected(moved.error());
    return folders_read_back(db, folder_id, "folder vanished after move");
}

Result<Json> delete_note_folder_data(db::Database& db, std::string_view folder_id) {
    struct Found {
        std::optional<std::string> parent;
        std::string title;
    };
    auto guard = db.lock();
    return store::shared::scoped_write(db, [&](const std::string& scope) -> Result<Json> {
        // Parent and title are read before the delete, because the contents move to that parent
        // and the log and reply need the title.
        auto found = db.query_one(
            "SELECT parent_folder_id, title FROM note_folders WHERE id = ?1 AND local_scope = ?2", {folder_id, scope},
            [](const db::Statement& row) -> Result<Found> {
                auto parent = row.get<std::optional<std::string>>(0);
                auto title = row.get<std::string>(1);
                if (!parent) return std::unexpected(parent.error());
                if (!title) return std::unexpected(title.error());
                return Found{std::move(*parent), std::move(*title)};
            });
        if (!found || !*found) return std::unexpected(folders_error("folder not found", ErrorKind::NotFound));
        const Found& folder = **found;
        // Pages and subfolders are moved before the row is deleted, so none is left pointing at a
        // folder that is gone. Deleting B in A > B > C puts C and the pages of B under A; if B was
        // at the top level, the parent is NULL and they move to the top level.
        auto pages = db.execute(
            "UPDATE note_pages SET folder_id = ?1, updated_at = datetime('now') WHERE folder_id = ?2 AND local_scope = ?3",
            {folder.parent, folder_id, scope});
        if (!pages) return std::unexpected(pages.error());
        // No depth or cycle check is needed: each subfolder rises one level to a folder that was
        // already above it.
        auto children = db.execute(
            "UPDATE note_folders SET parent_folder_id = ?1, updated_at = datetime('now') "
            "WHERE parent_folder_id = ?2 AND local_scope = ?3",
            {folder.parent, folder_id, scope});
        if (!children) return std::unexpected(children.error());
        auto deleted = db.execute("DELETE FROM note_folders WHERE id = ?1 AND local_scope = ?2", {folder_id, scope});
        if (!deleted) return std::unexpected(deleted.error());
        // Logged only when a row was really deleted; a failed log entry makes the call fail.
        if (*deleted > 0)
            if (auto logged = store::insert_activity(db, "folder_deleted", "Folder deleted", folder.title); !logged)
                return std::unexpected(logged.error());
        return Json{{"deleted", *deleted}, {"folder_id", folder_id}, {"title", folder.title}};
    });
}

Result<Json> move_note_page_to_folder_data(db::Database& db, std::string_view page_id,
                                           const std::optional<std::string>& folder_id) {
    auto guard = db.lock();
    return store::shared::scoped_write(db, [&](const std::string& scope) -> Result<Json> {
        // Without a folder id no check is needed: the update stores NULL and the page is in no
        // folder.
        if (folder_id) {
            auto exists = folders_exists(db, scope, *folder_id);
            if (!exists) return std::unexpected(exists.error());
            if (!*exists) return std::unexpected(folders_error("target folder does not exist", ErrorKind::NotFound));
        }
        auto moved = db.execute(
            "UPDATE note_pages SET folder_id = ?1, updated_at = datetime('now') WHERE id = ?2 AND local_scope = ?3",
            {folder_id, page_id, scope});
        if (!moved) return std::unexpected(moved.error());
        // The page is not looked up beforehand; an update that touches no row is what shows that
        // the id is unknown in this scope.
        if (*moved == 0) return std::unexpected(folders_error("page not found", ErrorKind::NotFound));
        // Holds a view into folder_id, which outlives the call below. A page taken out of its
        // folder is logged with no detail.
        auto detail = folder_id ? std::optional<std::string_view>(*folder_id) : std::nullopt;
        if (auto logged = store::insert_activity(db, "page_moved", "Page moved", detail, page_id); !logged)
            return std::unexpected(logged.error());
        // folder_id is null in the reply when the page was taken out of its folder.
        return Json{{"folder_id", folder_id ? Json(*folder_id) : Json()}, {"moved", *moved}, {"page_id", page_id}};
    });
}

}  // namespace qv::notes::folders
