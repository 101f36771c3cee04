// Reading note rows into records (notes/records.h): the column lists, one reader per table and
// the list read that keeps what it can.
//
//   auto sql = fmt::format("SELECT {} FROM note_folders WHERE local_scope = ?1", store::kFolderColumns);
//   auto folders = store::read_list(db, sql, {scope}, store::row_folder);
//
// Reading rules: a required text column holding NULL or a number fails the row; an optional
// one reads NULL as none; integers must be stored as integers, `sort_order` and `confidence`
// take integers and reals. A JSON column that does not parse takes its fallback ({} for
// objects, [] for source references) and never fails the row; valid JSON of another shape
// (a JSON string) is kept as it is. Tags that are not a JSON array of strings read as none.
//
// List reads skip rows that do not read and keep the rest in query order; a failure to
// prepare, bind or step the statement fails the list. A single-row read fails with the row's
// error.
//
// Thread rule: pure functions of their arguments and the caller's Database, which they use
// from the caller's thread under its lock.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/database.h"
#include "notes/records.h"

namespace qv::notes::store {

// The columns each reader expects, in its order, for a SELECT of that one table.
inline constexpr std::string_view kPageColumns =
    "id, notebook_id, title, summary, tags, pinned, document_json, document_version, created_at, updated_at, "
    "last_opened_at, folder_id";
inline constexpr std::string_view kSourceColumns =
    "id, block_id, source_type, source_id, quote, speaker, timestamp_seconds, segment_seq, created_at";
inline constexpr std::string_view kFolderColumns = "id, title, parent_folder_id, created_at, updated_at";
inline constexpr std::string_view kActivityColumns =
    "id, event_type, title, detail, page_id, block_id, proposal_id, created_at";
inline constexpr std::string_view kProposalColumns =
    "id, proposal_type, risk, target_page_id, target_block_id, title, rationale, confidence, before_preview, "
    "after_preview, user_visible_diff, block_payload_json, proposal_payload_json, source_refs_json, anchor_json, "
    "status, created_at, decided_at";
inline constexpr std::string_view kAssetColumns =
    "id, page_id, file_path, mime_type, original_name, size_bytes, width, height, created_at";
// A block's columns need its page's title: the store's block query (store::load_blocks) is the
// one SELECT that row_block reads, "b" the block and "p" its page.
inline constexpr std::string_view kBlockColumns =
    "b.id, b.page_id, p.title, b.kind, b.content, b.semantic_json, b.ai_context_json, b.sort_order, b.user_owned, "
    "b.created_by, b.created_at, b.updated_at, b.version";

// `text` parsed (nesting limited), or `fallback` when it is not JSON. Never fails.
nlohmann::json json_value(std::string_view text, nlohmann::json fallback);

// Reads a row's columns left to right; the first column that breaks its rule is kept as the
// row's error and the later reads only fill defaults. For the readers here and those of the
// other notes tables (works, lens items).
class RowsCursor {
public:
    explicit RowsCursor(const db::Statement& row) : row_(row) {}

    template <class T>
    T next() {
        auto v = row_.get<T>(col_++);
        if (v) return std::move(*v);
        if (!error_) error_ = std::move(v.error());
        return T{};
    }
    // A JSON column: unreadable or unparsable text gives the fallback.
    nlohmann::json next_json(nlohmann::json fallback) {
        auto text = row_.get<std::optional<std::string>>(col_++);
        if (!text || !*text) return fallback;
        return json_value(**text, std::move(fallback));
    }
    const std::optional<Error>& error() const { return error_; }

private:
    const db::Statement& row_;
    int col_ = 0;
    std::optional<Error> error_;
};

Result<NotePage> row_page(const db::Statement& row);
// Reads kBlockColumns, then the block's sources (store::load_sources_for_block) on the same
// connection while the block statement holds the lock; sources that cannot be read leave the
// list empty.
Result<NoteBlock> row_block(db::Database& db, const db::Statement& row);
Result<NoteSource> row_source(const db::Statement& row);
Result<NoteFolder> row_folder(const db::Statement& row);
Result<NoteActivityEvent> row_activity(const db::Statement& row);
Result<NoteProposal> row_proposal(const db::Statement& row);
Result<NoteAsset> row_asset(const db::Statement& row);

// Every row that `read` (a function of `const db::Statement&` returning Result<T>) maps, in
// order; rows it cannot map are left out.
template <class F>
auto read_list(db::Database& db, std::string_view sql, db::Params params, F&& read)
    -> Result<std::vector<typename std::invoke_result_t<F&, const db::Statement&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const db::Statement&>::value_type;
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(params);
    std::vector<T> out;
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        if (auto v = read(std::as_const(*st))) out.push_back(std::move(*v));
    }
}

}  // namespace qv::notes::store
