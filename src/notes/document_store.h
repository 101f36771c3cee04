// Page documents in the store: each page keeps its editor document with a version that only
// grows, the blocks derived from it (a plain-text snapshot and one action per checklist item),
// the inline document proposals the assistant files against it, and the files attached to it.
//
//   auto reply = notes::document::save_note_document_data(db, page_id, doc, 3);
//   // {"document_version":4,"status":"saved"}, or {"document_version":4,"status":"conflict"}
//   auto asset = notes::document::attach_note_asset_data(db, app_dir, page_id, "/tmp/Photo.PNG");
//
// Versions: a save with a base version writes only while the stored version equals it, in one
// statement, so of two saves from the same base exactly one wins, also across handles; the
// other is answered "conflict" with the version now stored. A save without a base always
// writes. Every write adds exactly 1; building a document from legacy blocks keeps the version.
//
// Derived blocks (`created_by` "document_snapshot" and "document_checklist") are rebuilt whole
// after each save in one transaction, and only while the saved version is still the stored one,
// so they mirror the newest document; user and proposal blocks are never touched.
//
// Document proposals: pending --accept--> accepted (after the page's save succeeded),
// any --reject--> rejected. Accepting one that is not pending changes nothing.
//
// Attachments: copies under <app data>/note-assets/<page id>/<asset id>[.<extension>], in
// private folders; the copies stay when their page is deleted.
//
// Scope: the active local scope throughout; a page or proposal of another scope looks missing.
// Thread rule: the caller's Database on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "notes/records.h"

namespace qv::db {
class Database;
}

namespace qv::notes::document {

// Derived blocks' fixed sort orders: the snapshot first, checklist item i at i + this.
inline constexpr double kSnapshotSortOrder = -1000.0;
inline constexpr double kChecklistSortBase = -900.0;
inline constexpr std::size_t kSnapshotMaxChars = 8000;
// Proposals a proposal read looks among, newest first.
inline constexpr std::int64_t kProposalLookupLimit = 500;

// Adds the document and payload columns older files lack (their failures ignored) and makes
// `note_assets` with its index when missing (that failure is returned). Idempotent; holds the
// handle's lock throughout.
Status ensure_document_schema(db::Database& db);

// Gives a page whose stored document is missing or blank one built from its blocks (page order,
// at most 500), keeping its version. A page that is not in the scope is left alone.
Status ensure_note_page_document(db::Database& db, std::string_view page_id);

// The reply {"document_version","status"} ("saved" or "conflict"). A page missing in the scope
// fails with the no-row error; text that is not a page document (document.h,
// read_page_document) fails with "Not a page document: ..." and changes nothing.
Result<nlohmann::json> save_note_document_data(db::Database& db, std::string_view page_id,
                                               std::string_view document_json,
                                               std::optional<std::int64_t> base_version);

// The proposal among the scope's newest 500, any status or type; else "proposal not found".
Result<NoteProposal> get_note_proposal_data(db::Database& db, std::string_view proposal_id);

// Accepts a pending document proposal after saving the page's merged document when one is given
// (and the proposal has a target page): a conflicting save is the reply and the proposal stays
// pending. Replies {"changed":true,"page_id","status":"accepted"}, or {"changed":false,"status"}
// for a proposal that is not pending.
Result<nlohmann::json> accept_note_document_proposal_data(db::Database& db, std::string_view proposal_id,
                                                          const std::optional<std::string>& current_document_json,
                                                          std::optional<std::int64_t> base_version);
// Replies {"changed":true,"status":"rejected"}; an id that is no proposal of the scope fails with
// "proposal not found" (NotFound), as the block-proposal reject does.
Result<nlohmann::json> reject_note_document_proposal_data(db::Database& db, std::string_view proposal_id);

// Copies the file to the page's asset folder and records it. A page id that is not one plain
// file name, or no page of the scope, fails with "note page not found" before any folder is
// made. Then only what the person chose (`chosen`: the window's file chooser returned this
// path) is copied, and only a regular file of at most kMaxAssetBytes that the running user
// owns; never one of the program's own data folder (a hard link to one elsewhere included), of
// a system folder (/etc, /proc, /sys, /dev, /usr, /var, ...) or of a secret folder of the home
// ($HOME/.ssh, .gnupg, .local/share/keyrings). Each refusal names its reason (Forbidden).
// File-system failures fail with their cause; a copy that fails half-way is removed.
Result<NoteAsset> attach_note_asset_data(db::Database& db, const std::filesystem::path& app_data_dir,
                                         std::string_view page_id, const std::filesystem::path& file_path,
                                         bool chosen);

// One `note_assets` row by id, with no scope test; the no-row error when missing.
Result<NoteAsset> row_asset(db::Database& db, std::string_view asset_id);

// The largest file a page takes as an attachment.
inline constexpr std::uint64_t kMaxAssetBytes = 100ull << 20;

// The folder under the app data directory that holds every page's attached files.
inline constexpr std::string_view kNoteAssetFolder = "note-assets";

// The MIME type of a file extension (without its dot), compared in lower case;
// "application/octet-stream" for any other or none.
std::string_view mime_type_for_extension(std::string_view extension);

}  // namespace qv::notes::document
