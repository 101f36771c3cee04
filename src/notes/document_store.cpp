/*
 * Stores each page's editor document beside a version counter, derives searchable blocks from it,
 * decides document proposals and copies attachments into the app's data folder. A save parses the
 * text first, then writes document and version in one immediate transaction, and rebuilds the
 * derived blocks in a second one that gives way to a newer save. Accepting a proposal goes through
 * that same save before its status changes. The operations on pages and proposals add missing
 * columns before their own SQL runs, because that SQL names them. Each operation resolves the
 * active local scope and puts it in its WHERE clauses.
 */
#include "notes/document_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>
#include <system_error>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/user_files.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/ddl/notes.h"
#include "db/schema.h"
#include "notes/document.h"
#include "notes/quality.h"
#include "notes/store.h"
#include "notes/store_rows.h"
#include "notes/store_shared.h"

namespace qv::notes::document {
namespace {

using Json = nlohmann::json;

// Shared by snapshot and checklist blocks: a well-formed value with no topics, since the rebuild
// works out none.
constexpr std::string_view kDerivedSemantic = R"({"topics":[]})";

// Keys are lower case and carry no dot, because the lookup lowers only its argument; an upper-case
// key would never match. Keep the array size equal to the number of rows: a larger size leaves
// empty pairs at the end, and a file without an extension would match one and get an empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kMimeTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"md", "text/markdown"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
}};

// Three outcomes: an error when the query fails, an empty optional when the scope has no such
// page, else the version. It opens no transaction; both callers are already inside one, so the
// version they read belongs with their own writes.
Result<std::optional<std::int64_t>> docstore_version(db::Database& db, const std::string& scope,
                                                     std::string_view page_id) {
    return db.query_one("SELECT document_version FROM note_pages WHERE id = ?1 AND local_scope = ?2",
                        {page_id, scope}, [](const db::Statement& row) { return row.get<std::int64_t>(0); });
}

// Replaces the page's derived blocks with those of `text`, unless a newer save has landed since
// (that save rebuilds them itself).
Status docstore_rebuild(db::Database& db, const std::string& scope, const std::string& page_id,
                        std::int64_t version, const DocumentText& text) {
    // Immediate mode takes SQLite's write lock at the start, so the version compared below cannot
    // change before the blocks are replaced.
    return db.transaction(
        [&]() -> Status {
            auto stored = docstore_version(db, scope, page_id);
            if (!stored) return std::unexpected(stored.error());
            // Say one save stores version 5 and another stores 6 before the first rebuild starts.
            // The first sees 6 instead of 5 and leaves with success, and the second rebuild writes
            // the blocks. A page deleted in between yields an empty optional, which also differs
            // from the version and ends here.
            if (*stored != version) return {};
            // Selecting by created_by spares blocks from users and proposals. A new kind of
            // derived block must be added to this list, or each save would pile up another copy of
            // it.
            auto cleared = db.execute(
                "DELETE FROM note_blocks WHERE page_id = ?1 "
                "AND created_by IN ('document_snapshot', 'document_checklist')",
                {page_id});
            if (!cleared) return std::unexpected(cleared.error());
            auto add = [&](std::string_view kind, std::string_view content, std::string_view context,
                           double sort_order, std::string_view created_by) -> Status {
                // Derived blocks get fresh ids on each rebuild, so an id of one must not be kept
                // across saves.
                const auto id = new_uuid_v4();
                auto added = store::shared::insert_block(db, scope,
                                                         {.id = id,
                                                          .page_id = page_id,
                                                          .kind = kind,
                                                          .content = content,
                                                          .semantic_json = kDerivedSemantic,
                                                          .ai_context_json = context,
                                                          .sort_order = sort_order,
                                                          .user_owned = true,
                                                          .created_by = created_by});
                if (!added) return std::unexpected(added.error());
                return {};
            };
            // The old snapshot is already deleted here, so a page emptied down to white space ends
            // up with none.
            if (!trim_unicode(text.plain).empty()) {
                if (auto added = add("text", store::truncate(text.plain, kSnapshotMaxChars),
                                     R"({"origin":"document_json"})", kSnapshotSortOrder, "document_snapshot");
                    !added)
                    return added;
            }
            for (std::size_t i = 0; i < text.checklist_lines.size(); ++i) {
                const auto& line = text.checklist_lines[i];
                // A skipped line keeps its position, so the orders of the others do not move.
                if (quality::is_placeholder_or_low_value(line)) continue;
                // Using the index in the full list keeps gaps: of items 0, 1 and 2 with item 1
                // skipped, the others get -900 and -898. They sort after the snapshot at -1000.
                if (auto added = add("action", line, R"({"origin":"document_checklist"})",
                                     static_cast<double>(i) + kChecklistSortBase, "document_checklist");
                    !added)
                    return added;
            }
            return {};
        },
        db::TxMode::Immediate);
}

// A page id names a folder, so it must be one plain file name.
bool docstore_plain_name(std::string_view id) {
    // The id becomes one path component below the asset folder. An empty id would drop files
    // directly into that folder, ".." would climb out of it, a slash would add levels, and a NUL
    // would cut the path short in system calls.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

// The copy is made from the descriptor that was checked, never by opening the path again.
Status docstore_copy(const OpenedFile& from, const std::filesystem::path& shown, const std::filesystem::path& to) {
    // O_EXCL makes an existing name an error instead of overwriting it, O_NOFOLLOW refuses a
    // symbolic link as the last component, and 0600 keeps the copy private to its owner. A failure
    // here returns before the clean-up below, so a file that already had this name is not removed.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid())
        return std::unexpected(Error(fmt::format("could not copy {}: {}", shown.string(), std::strerror(errno)),
                                     ErrorKind::Io, errno));
    std::vector<char> piece(1 << 16);
    std::uint64_t copied = 0;
    // Starts as success and is replaced only on a failure; end of file leaves it alone, so after
    // the loop it says whether the copy is complete.
    Status done;
    for (;;) {
        const ssize_t n = ::read(from.fd.get(), piece.data(), piece.size());
        // A signal interrupted the call before any data was read, so the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            done = std::unexpected(Error(fmt::format("could not copy {}: {}", shown.string(), std::strerror(errno)),
                                         ErrorKind::Io, errno));
            break;
        }
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
        // A file that grows while it is read stops at the limit it was checked against.
        if (copied > kMaxAssetBytes) {
            // Tested before the piece is written, so the copy never grows past the limit. With 100
            // MiB, 1600 full pieces of 65536 bytes pass, and one byte more ends the copy.
            done = fail(fmt::format("File is larger than {} bytes: {}", kMaxAssetBytes, shown.string()),
                        ErrorKind::InvalidArgument);
            break;
        }
        if (done = write_all(out.get(), std::string_view(piece.data(), static_cast<std::size_t>(n))); !done) break;
    }
    if (done) return {};
    // Removes the partial copy. A failure to remove it is ignored so that the caller still gets
    // the error that stopped the copy.
    std::error_code ignored;
    std::filesystem::remove(to, ignored);
    return done;
}

}  // namespace

Status ensure_document_schema(db::Database& db) {
    auto guard = db.lock();
    // SQLite has no "add column if missing", so each statement runs on its own and fails
    // harmlessly where the column exists. The NOT NULL columns need their defaults, as rows
    // already stored take them: those pages start at version 1 in scope 'local_legacy'.
    for (auto sql : {"ALTER TABLE note_pages ADD COLUMN document_json TEXT",
                     "ALTER TABLE note_pages ADD COLUMN document_version INTEGER NOT NULL DEFAULT 1",
                     "ALTER TABLE note_proposals ADD COLUMN proposal_payload_json TEXT NOT NULL DEFAULT '{}'",
                     "ALTER TABLE note_proposals ADD COLUMN anchor_json TEXT NOT NULL DEFAULT '{}'",
                     "ALTER TABLE note_pages ADD COLUMN local_scope TEXT NOT NULL DEFAULT 'local_legacy'",
                     "ALTER TABLE note_proposals ADD COLUMN local_scope TEXT NOT NULL DEFAULT 'local_legacy'"})
        db::add_column_logged(db, sql, "[notes-document] column migration");
    return db.execute_batch(db::ddl::kCreateNoteAssets);
}

Status ensure_note_page_document(db::Database& db, std::string_view page_id) {
    if (auto schema = ensure_document_schema(db); !schema) return schema;
    // Held from the read to the update, so no other thread using this handle can save a document
    // between the blank test and the write.
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto stored = db.query_one("SELECT document_json FROM note_pages WHERE id = ?1 AND local_scope = ?2",
                               {page_id, *scope},
                               [](const db::Statement& row) { return row.get<std::optional<std::string>>(0); });
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return {};
    // Two optionals are nested here: the outer one, tested above, says whether the page exists,
    // the inner one whether its column is NULL. NULL and white space alone both count as having no
    // document.
    if (const auto& text = **stored; text && !trim_unicode(*text).empty()) return {};
    auto blocks = store::load_blocks(db, std::string(page_id), std::nullopt, store::kPageBlockLimit);
    if (!blocks) return std::unexpected(blocks.error());
    // The version is kept rather than raised, so an editor that already holds it as its base can
    // still save. COALESCE only turns a NULL version into 1.
    auto updated = db.execute(
        "UPDATE note_pages SET document_json = ?1, document_version = COALESCE(document_version, 1), "
        "updated_at = datetime('now') WHERE id = ?2 AND local_scope = ?3",
        {blocks_to_document_json(*blocks), page_id, *scope});
    if (!updated) return std::unexpected(updated.error());
    return {};
}

Result<Json> save_note_document_data(db::Database& db, std::string_view page_id, std::string_view document_json,
                                     std::optional<std::int64_t> base_version) {
    if (auto schema = ensure_document_schema(db); !schema) return std::unexpected(schema.error());
    // Refused before anything is written, so the page's good document and its version stay; and
    // read here, outside the write lock, with the one parse a large document needs.
    auto text = read_page_document(document_json);
    if (!text) return std::unexpected(text.error());
    const std::string page(page_id);
    std::string scope;
    auto written = db.transaction(
        [&]() -> Result<std::pair<bool, std::int64_t>> {
            auto active = db.current_local_scope();
            if (!active) return std::unexpected(active.error());
            // Copied out of the transaction so that the rebuild works in the very scope this write
            // used, even if the active one changes in between.
            scope = std::move(*active);
            // The version test sits in the UPDATE itself. With version 3 stored, a save from base
            // 3 makes it 4; a second save from base 3 then matches no row and changes nothing.
            auto changed = base_version
                               ? db.execute("UPDATE note_pages SET document_json = ?1, "
                                            "document_version = document_version + 1, updated_at = datetime('now') "
                                            "WHERE id = ?2 AND local_scope = ?3 AND document_version = ?4",
                                            {document_json, page, scope, *base_version})
                               : db.execute("UPDATE note_pages SET document_json = ?1, "
                                            "document_version = document_version + 1, updated_at = datetime('now') "
                                            "WHERE id = ?2 AND local_scope = ?3",
                                            {document_json, page, scope});
            if (!changed) return std::unexpected(changed.error());
            // Read within the same transaction, so it is this save's own new version after a
            // write, or the version that beat it after a conflict.
            auto version = docstore_version(db, scope, page);
            if (!version) return std::unexpected(version.error());
            // Zero changed rows can mean a stale base or a missing page. Only the missing page has
            // no version to read, which keeps it from being reported as a conflict.
            if (!*version) return std::unexpected(db::query_returned_no_rows());
            return std::pair{*changed > 0, **version};
        },
        db::TxMode::Immediate);
    if (!written) return std::unexpected(written.error());
    const auto [saved, version] = *written;
    // Leaves before the rebuild: the stored document is another save's, and blocks made from this
    // text would not match it.
    if (!saved) return Json{{"document_version", version}, {"status", "conflict"}};
    // The document is already committed here. Passing its version along lets the rebuild notice a
    // newer save that landed in the gap.
    if (auto rebuilt = docstore_rebuild(db, scope, page, version, *text); !rebuilt)
        return std::unexpected(rebuilt.error());
    return Json{{"document_version", version}, {"status", "saved"}};
}

Result<NoteProposal> get_note_proposal_data(db::Database& db, std::string_view proposal_id) {
    // Formatted once, on first use. The column list must stay in step with row_proposal, which
    // reads the row it selects. The rowid settles the order of proposals with equal creation
    // times, so the cut at the limit is stable.
    static const std::string sql = fmt::format(
        "SELECT {} FROM note_proposals WHERE id = ?1 AND id IN (SELECT id FROM note_proposals WHERE local_scope = ?2 "
        "ORDER BY created_at DESC, rowid DESC LIMIT ?3)",
        store::kProposalColumns);
    if (auto schema = ensure_document_schema(db); !schema) return std::unexpected(schema.error());
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto found = db.query_one(sql, {proposal_id, *scope, kProposalLookupLimit}, store::row_proposal);
    if (!found) return std::unexpected(found.error());
    // Also the answer for a proposal that exists but has fallen behind the newest 500 of its
    // scope.
    if (!*found) return std::unexpected(Error("proposal not found", ErrorKind::NotFound));
    return std::move(**found);
}

Result<Json> accept_note_document_proposal_data(db::Database& db, std::string_view proposal_id,
                                                const std::optional<std::string>& current_document_json,
                                                std::optional<std::int64_t> base_version) {
    auto proposal = get_note_proposal_data(db, proposal_id);
    if (!proposal) return std::unexpected(proposal.error());
    // A failed or decided proposal must not turn into an accepted one.
    if (proposal->status != "pending") return Json{{"changed", false}, {"status", proposal->status}};
    const auto& page = proposal->target_page_id;
    if (current_document_json && page) {
        // The document goes first. Were the status set first, a conflict would leave the proposal
        // accepted while its change was missing from the page.
        auto saved = save_note_document_data(db, *page, *current_document_json, base_version);
        if (!saved) return std::unexpected(saved.error());
        // Handed back unchanged, so the caller gets the stored version to merge against and can
        // accept again.
        if ((*saved)["status"] == "conflict") return saved;
    }
    // get_note_proposal_data takes this lock again further down while the guard is still held, so
    // the handle's lock has to be re-entrant.
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // The status is tested again in the statement because the earlier check was a separate read.
    // Of two callers that both saw "pending", just one changes the row.
    auto accepted = db.execute(
        "UPDATE note_proposals SET status = 'accepted', decided_at = datetime('now') "
        "WHERE id = ?1 AND local_scope = ?2 AND status = 'pending'",
        {proposal_id, *scope});
    if (!accepted) return std::unexpected(accepted.error());
    if (*accepted == 0) {
        // Decided by another caller since it was read.
        auto now = get_note_proposal_data(db, proposal_id);
        if (!now) return std::unexpected(now.error());
        return Json{{"changed", false}, {"status", now->status}};
    }
    // page_id is null in the reply when the proposal names no target page.
    return Json{{"changed", true}, {"page_id", page ? Json(*page) : Json()}, {"status", "accepted"}};
}

Result<Json> reject_note_document_proposal_data(db::Database& db, std::string_view proposal_id) {
    if (auto schema = ensure_document_schema(db); !schema) return std::unexpected(schema.error());
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // There is no condition on the status, so a proposal that is still researching, failed or
    // already accepted is rejected too, and decided_at takes the time of this call.
    auto rejected = db.execute(
        "UPDATE note_proposals SET status = 'rejected', decided_at = datetime('now') WHERE id = ?1 AND local_scope = ?2",
        {proposal_id, *scope});
    if (!rejected) return std::unexpected(rejected.error());
    // As the block-proposal reject answers: an id of no proposal of this scope rejected nothing.
    if (*rejected == 0) return std::unexpected(Error("proposal not found", ErrorKind::NotFound));
    return Json{{"changed", true}, {"status", "rejected"}};
}

Result<NoteAsset> attach_note_asset_data(db::Database& db, const std::filesystem::path& app_data_dir,
                                         std::string_view page_id, const std::filesystem::path& file_path,
                                         bool chosen) {
    if (auto schema = ensure_document_schema(db); !schema) return std::unexpected(schema.error());
    const std::string file_name = file_path.filename().string();
    // File names on Linux are plain bytes. One that is not valid UTF-8 is recorded as
    // "attachment", since the name goes into a text column.
    const std::string original_name =
        !file_name.empty() && is_valid_utf8(file_name) ? file_name : std::string("attachment");
    std::string extension = file_path.extension().string();
    // The path library keeps the dot: "/tmp/Photo.PNG" gives ".PNG", which becomes "PNG" here.
    if (!extension.empty()) extension.erase(0, 1);
    if (!is_valid_utf8(extension)) extension.clear();

    {
        // The guard ends with this block, so other users of the handle do not wait while a large
        // file is copied.
        auto guard = db.lock();
        auto scope = db.current_local_scope();
        if (!scope) return std::unexpected(scope.error());
        auto exists = db.query_one("SELECT 1 FROM note_pages WHERE id = ?1 AND local_scope = ?2", {page_id, *scope},
                                   [](const db::Statement&) { return true; });
        if (!exists) return std::unexpected(exists.error());
        // Tested before the id is used in a path. An id of the wrong form gets the same answer as
        // an unknown page.
        if (!*exists || !docstore_plain_name(page_id))
            return std::unexpected(Error("note page not found", ErrorKind::NotFound));
    }

    // The page's word for a path is no choice: a script of the page could name any file.
    if (!chosen)
        return fail(fmt::format("Attach a file through the file chooser: {} was not chosen in this window",
                                file_path.string()),
                    ErrorKind::Forbidden);
    // The opened file is carried through the ownership and location check and into the copy, so
    // replacing the path meanwhile cannot swap in other contents.
    auto source = open_regular_file(file_path, kMaxAssetBytes);
    if (!source) return std::unexpected(source.error());
    if (auto allowed = outside_file_allowed(*source, app_data_dir, file_path, "attached"); !allowed)
        return std::unexpected(allowed.error());

    // A new id for each call: attaching one file twice gives two copies and two rows, and their
    // names do not collide.
    const std::string asset_id = new_uuid_v4();
    const auto folder = app_data_dir / kNoteAssetFolder / std::string(page_id);
    if (auto made = create_private_dir(folder); !made) return std::unexpected(made.error());
    // The extension keeps its case in the stored name, so Photo.PNG becomes "<asset id>.PNG"; only
    // the MIME lookup lowers it.
    const auto stored = folder / (extension.empty() ? asset_id : fmt::format("{}.{}", asset_id, extension));
    if (auto copied = docstore_copy(*source, file_path, stored); !copied) return std::unexpected(copied.error());
    std::error_code ec;
    // Measured on the finished copy, not on the source, which may have changed since. If the size
    // cannot be read, 0 is recorded and the attachment still succeeds.
    const auto size = std::filesystem::file_size(stored, ec);

    // Comes after the copy, so a copy that fails leaves no row naming it.
    auto inserted = db.execute(
        "INSERT INTO note_assets (id, page_id, file_path, mime_type, original_name, size_bytes) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {asset_id, page_id, stored.string(), mime_type_for_extension(extension), original_name,
         ec ? std::int64_t{0} : static_cast<std::int64_t>(size)});
    if (!inserted) return std::unexpected(inserted.error());
    return row_asset(db, asset_id);
}

Result<NoteAsset> row_asset(db::Database& db, std::string_view asset_id) {
    static const std::string sql = fmt::format("SELECT {} FROM note_assets WHERE id = ?1", store::kAssetColumns);
    // The qualified store::row_asset is the reader that turns a row into a NoteAsset, not this
    // function. The selected columns must match what it reads.
    auto found = db.query_one(sql, {asset_id}, store::row_asset);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(db::query_returned_no_rows());
    return std::move(**found);
}

std::string_view mime_type_for_extension(std::string_view extension) {
    // "PNG" is lowered to "png" and yields "image/png". The returned view points into the constant
    // table or at a literal, so it stays valid after the call.
    const auto lower = to_lower_ascii(extension);
    for (const auto& [ext, mime] : kMimeTypes)
        if (lower == ext) return mime;
    return "application/octet-stream";
}

}  // namespace qv::notes::document
