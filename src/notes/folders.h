// The folder tree of the notebook: folders of the active scope nest at most five deep (a
// top-level folder is level 1) and pages are filed in them (`note_pages.folder_id`, none at the
// top level).
//
//   auto team = notes::folders::create_note_folder_data(db, "Team", std::nullopt);
//   auto q3 = notes::folders::create_note_folder_data(db, "Q3", team->id);
//   notes::folders::move_note_page_to_folder_data(db, page_id, q3->id);
//
// The tree stays acyclic and at most five deep: a new folder has a fresh id, a move is refused
// when the new parent lies in the moved folder's subtree or when the moved subtree would reach
// below level 5, and a deleted folder hands its pages and children to its own parent. Each
// check runs in the same immediate transaction as its write, so two handles cannot together
// build what neither may. The depth walk still stops at a cycle or a seventh level, for trees
// stored otherwise.
//
// Every change but a folder move writes one activity row (store::insert_activity). Results
// are records or free JSON objects (keys in byte order); errors are the short texts below or
// the database's own message.
//
// Thread rule: the caller's Database on the caller's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "notes/records.h"

namespace qv::db {
class Database;
}

namespace qv::notes::folders {

inline constexpr std::size_t kMaxFolderDepth = 5;

// Whether the scope has a folder with this id.
Result<bool> folder_exists(db::Database& db, std::string_view folder_id);
// The number of folders from this one up to the top level, itself included; 0 for none, 1 for
// an id that names no folder. Fails with "folder hierarchy contains a cycle (involving id <id>)"
// or "folder hierarchy deeper than the 5-level cap".
Result<std::size_t> depth_of(db::Database& db, const std::optional<std::string>& folder_id);

// "folder title cannot be empty", "parent folder does not exist", "folder nesting limit reached
// (5 levels)"; the title is stored trimmed.
Result<NoteFolder> create_note_folder_data(db::Database& db, std::string_view title,
                                           const std::optional<std::string>& parent_folder_id);
// "folder title cannot be empty", "folder not found".
Result<NoteFolder> rename_note_folder_data(db::Database& db, std::string_view folder_id, std::string_view title);
// With no parent, to the top level without checks. Else "folder cannot be its own parent",
// "parent folder does not exist", "move would create a cycle in the folder tree", "folder
// nesting limit reached (5 levels)"; then "folder not found". Writes no activity.
Result<NoteFolder> move_note_folder_data(db::Database& db, std::string_view folder_id,
                                         const std::optional<std::string>& parent_folder_id);
// Pages and child folders move up to the folder's parent. {"deleted","folder_id","title"};
// "folder not found".
Result<nlohmann::json> delete_note_folder_data(db::Database& db, std::string_view folder_id);
// Files the page in the folder, or at the top level with none. {"folder_id","moved","page_id"};
// "target folder does not exist", "page not found".
Result<nlohmann::json> move_note_page_to_folder_data(db::Database& db, std::string_view page_id,
                                                     const std::optional<std::string>& folder_id);

}  // namespace qv::notes::folders
