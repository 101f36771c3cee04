/*
 * Turns the current row of a SELECT into a notes record. Each reader walks its column list with
 * one RowsCursor, so the order of its assignments is the contract with the matching list in the
 * header: a column added or moved in one place must change in the other. The cursor keeps the
 * first error and goes on with defaults, which is why a reader tests it once, after its last read,
 * and drops the half-filled record. Blocks alone run a second query, for their sources.
 */
#include "notes/store_rows.h"

#include <optional>

#include "core/json_parse.h"
#include "notes/store.h"

namespace qv::notes::store {
namespace {

// All or nothing: NULL, text that does not parse and any other JSON shape give no tags, and one
// element that is not a string discards the rest, so ["a", 1] reads as none, not as ["a"].
std::vector<std::string> rows_tags(std::optional<std::string> text) {
    if (!text) return {};
    // The null fallback is not an array, so unparsable text leaves by the same check as a wrong
    // shape.
    auto value = json_value(*text, nullptr);
    if (!value.is_array()) return {};
    std::vector<std::string> tags;
    tags.reserve(value.size());
    for (auto& tag : value) {
        if (!tag.is_string()) return {};
        tags.push_back(std::move(tag.get_ref<std::string&>()));
    }
    return tags;
}

}  // namespace

// The fallback replaces only text that fails to parse. The shape of what did parse is not checked,
// so a caller that needs an array or object must test for it, as rows_tags does.
nlohmann::json json_value(std::string_view text, nlohmann::json fallback) {
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : std::move(fallback);
}

Result<NotePage> row_page(const db::Statement& row) {
    RowsCursor c(row);
    NotePage p;
    p.id = c.next<std::string>();
    p.notebook_id = c.next<std::string>();
    p.title = c.next<std::string>();
    p.summary = c.next<std::optional<std::string>>();
    p.tags = rows_tags(c.next<std::optional<std::string>>());
    p.pinned = c.next<bool>();
    p.document_json = c.next<std::optional<std::string>>();
    p.document_version = c.next<std::int64_t>();
    p.created_at = c.next<std::string>();
    p.updated_at = c.next<std::string>();
    p.last_opened_at = c.next<std::optional<std::string>>();
    // The eleven reads above took columns 0 to 10, so folder_id is read by its index, 11, outside
    // the cursor and its error. A column inserted before it shifts that number.
    if (c.error()) return std::unexpected(*c.error());
    // Read apart: an unreadable folder column (a file from before folders) is the top level.
    if (auto folder = row.get<std::optional<std::string>>(11)) p.folder_id = std::move(*folder);
    return p;
}

// The page title comes from the joined page and is optional, so a NULL there does not fail the
// block.
Result<NoteBlock> row_block(db::Database& db, const db::Statement& row) {
    RowsCursor c(row);
    NoteBlock b;
    b.id = c.next<std::string>();
    b.page_id = c.next<std::string>();
    b.page_title = c.next<std::optional<std::string>>();
    b.kind = c.next<std::string>();
    b.content = c.next<std::string>();
    b.semantic = c.next_json(nlohmann::json::object());
    b.ai_context = c.next_json(nlohmann::json::object());
    b.sort_order = c.next<double>();
    b.user_owned = c.next<bool>();
    b.created_by = c.next<std::string>();
    b.created_at = c.next<std::string>();
    b.updated_at = c.next<std::string>();
    b.version = c.next<std::int64_t>();
    if (c.error()) return std::unexpected(*c.error());
    // Runs after the error check because it looks sources up by b.id, which would be an empty
    // default if that column had failed.
    if (auto sources = load_sources_for_block(db, b.id)) b.sources = std::move(*sources);
    return b;
}

// The time and segment number stay optional so that NULL remains distinct from a real 0.
Result<NoteSource> row_source(const db::Statement& row) {
    RowsCursor c(row);
    NoteSource s;
    s.id = c.next<std::string>();
    s.block_id = c.next<std::optional<std::string>>();
    s.source_type = c.next<std::string>();
    s.source_id = c.next<std::string>();
    s.quote = c.next<std::optional<std::string>>();
    s.speaker = c.next<std::optional<std::string>>();
    s.timestamp_seconds = c.next<std::optional<double>>();
    s.segment_seq = c.next<std::optional<std::int32_t>>();
    s.created_at = c.next<std::string>();
    if (c.error()) return std::unexpected(*c.error());
    return s;
}

Result<NoteFolder> row_folder(const db::Statement& row) {
    RowsCursor c(row);
    NoteFolder f;
    f.id = c.next<std::string>();
    f.title = c.next<std::string>();
    f.parent_folder_id = c.next<std::optional<std::string>>();
    f.created_at = c.next<std::string>();
    f.updated_at = c.next<std::string>();
    if (c.error()) return std::unexpected(*c.error());
    return f;
}

Result<NoteActivityEvent> row_activity(const db::Statement& row) {
    RowsCursor c(row);
    NoteActivityEvent e;
    e.id = c.next<std::string>();
    e.event_type = c.next<std::string>();
    e.title = c.next<std::string>();
    e.detail = c.next<std::optional<std::string>>();
    e.page_id = c.next<std::optional<std::string>>();
    e.block_id = c.next<std::optional<std::string>>();
    e.proposal_id = c.next<std::optional<std::string>>();
    e.created_at = c.next<std::string>();
    if (c.error()) return std::unexpected(*c.error());
    return e;
}

// Many neighbouring columns share a type, such as title and rationale or the two target ids.
// Swapping such a pair raises no error and just fills the wrong fields.
Result<NoteProposal> row_proposal(const db::Statement& row) {
    RowsCursor c(row);
    NoteProposal p;
    p.id = c.next<std::string>();
    p.proposal_type = c.next<std::string>();
    p.risk = c.next<std::string>();
    p.target_page_id = c.next<std::optional<std::string>>();
    p.target_block_id = c.next<std::optional<std::string>>();
    p.title = c.next<std::string>();
    p.rationale = c.next<std::string>();
    p.confidence = c.next<double>();
    p.before_preview = c.next<std::optional<std::string>>();
    p.after_preview = c.next<std::string>();
    p.user_visible_diff = c.next<std::string>();
    p.block_payload = c.next_json(nlohmann::json::object());
    p.proposal_payload = c.next_json(nlohmann::json::object());
    // Falls back to an array, unlike the other JSON columns here, because the references are a
    // list.
    p.source_refs = c.next_json(nlohmann::json::array());
    p.anchor = c.next_json(nlohmann::json::object());
    p.status = c.next<std::string>();
    p.created_at = c.next<std::string>();
    p.decided_at = c.next<std::optional<std::string>>();
    if (c.error()) return std::unexpected(*c.error());
    return p;
}

// Width and height may be NULL, which reads as none and not as zero; a NULL in any other column
// fails the row.
Result<NoteAsset> row_asset(const db::Statement& row) {
    RowsCursor c(row);
    NoteAsset a;
    a.id = c.next<std::string>();
    a.page_id = c.next<std::string>();
    a.file_path = c.next<std::string>();
    a.mime_type = c.next<std::string>();
    a.original_name = c.next<std::string>();
    a.size_bytes = c.next<std::int64_t>();
    a.width = c.next<std::optional<std::int64_t>>();
    a.height = c.next<std::optional<std::int64_t>>();
    a.created_at = c.next<std::string>();
    if (c.error()) return std::unexpected(*c.error());
    return a;
}

}  // namespace qv::notes::store
