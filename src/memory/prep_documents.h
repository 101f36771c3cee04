// Prep documents: the files and texts attached to a meeting prep, one `prep_documents` row each
// with its text cut into overlapping chunks (`prep_document_chunks`), and the chat context and
// inventory built from them.
//
//   auto doc = prep_documents::stage_document(db, prep_id, batch, "Q3.pdf", path, text);
//   auto ctx = prep_documents::pack_context(db, prep_id, std::nullopt, budget, user_message);
//   auto inv = prep_documents::document_inventory_context(db, prep_id);
//
// Staging needs no model: the row and all its chunks go in with one transaction and the
// document is "ready" for chat at once; the background indexing task later moves it through
// "indexing" to "indexed" (or back to "ready" with an error) with update_document_status.
// Older preps kept their uploads as a JSON array in `meeting_prep.uploaded_docs`; those legacy
// uploads stay readable (load_legacy_docs) and are packed after the staged documents.
//
// Scope: a document belongs to the scope of its prep; every read and write here sees only preps
// of the active scope, and a failed scope read is the operation's error. Chunks store where they
// start in the document's trimmed text, so document_text reads overlapping windows back once.
//
// Threads: each call takes the handle's lock for its statements; stage_document does its text
// work first and then holds the lock from BEGIN to the read-back, so other handles see the row
// and its chunks together or not at all. pack_context holds it only while loading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {
class Database;
class Statement;
}  // namespace qv::db

namespace qv::memory::prep_documents {

// Staged chunks: at most this many bytes, the last this many of each repeated in the next.
inline constexpr std::size_t kChunkMaxBytes = 9000;
inline constexpr std::size_t kChunkOverlapBytes = 700;

// One document as the page sees it, in column order.
struct PrepDocumentSummary {
    std::string id;
    std::string prep_id;
    std::optional<std::string> batch_id;
    std::string filename;
    std::optional<std::string> source_path;
    std::optional<std::string> source_hash;
    std::optional<std::string> mime_type;
    std::string status;
    std::int64_t content_chars = 0;
    std::int64_t token_estimate = 0;
    std::optional<std::string> summary;
    std::optional<std::string> error;
    std::string created_at;
    std::string updated_at;
    bool operator==(const PrepDocumentSummary&) const = default;
};

// camelCase keys in field order, every key present (absent ones as null).
nlohmann::ordered_json to_json(const PrepDocumentSummary& doc);

struct PrepDocumentChunk {
    std::int64_t chunk_index = 0;
    std::string text;
    std::int64_t token_estimate = 0;
};

// The 14 columns in field order; NULL in a required column is a read error.
Result<PrepDocumentSummary> row_to_summary(const db::Statement& row);

// --- text work of staging (pure) ---

// SipHash-1-3 (zero key) of the text's bytes then one 0xFF byte, 16 lower-case hex digits.
std::string source_hash(std::string_view text);
// By the lower-cased text after the last '.' of the path (the whole path without one); none
// for an extension outside the table, or one that holds a '/' (the '.' was in a folder name).
std::optional<std::string_view> mime_type_for(std::string_view path);
// The text when it has at most `limit` characters, else its first `limit` and "...".
std::string safe_prefix(std::string_view text, std::size_t limit);
// "Initial extract: " and the first 600 trimmed characters (line feeds as spaces), or the
// pending note for a blank text.
std::string staging_summary(std::string_view text);

// --- store ---

// Stores the document as "ready" with its chunks; "Meeting prep not found: <id>" when the prep
// is not in the active scope, and then nothing is stored.
Result<PrepDocumentSummary> stage_document(db::Database& db, std::string_view prep_id, std::string_view batch_id,
                                           std::string_view filename, std::optional<std::string_view> source_path,
                                           std::string_view text);
// None for no such document or one of another scope's prep.
Result<std::optional<PrepDocumentSummary>> get_document(db::Database& db, std::string_view document_id);
// Newest first; empty for a prep of another scope. One unreadable row fails the list.
Result<std::vector<PrepDocumentSummary>> list_documents(db::Database& db, std::string_view prep_id);
// Sets the status, the summary only when given, the error to the given one or NULL. A missing or
// out-of-scope document changes nothing and is no error.
Status update_document_status(db::Database& db, std::string_view document_id, std::string_view status,
                              std::optional<std::string_view> summary, std::optional<std::string_view> error);
// The document's text from its chunks, trimmed, each overlapping passage once; "" for a
// missing or out-of-scope document or one without chunks.
Result<std::string> document_text(db::Database& db, std::string_view document_id);
// The elements of the prep's `uploaded_docs` array; none for a missing prep or a column that is
// not a JSON array. Never fails.
std::vector<nlohmann::json> load_legacy_docs(db::Database& db, std::string_view prep_id);

// --- chat context ---

struct PackedPrepDocumentContext {
    std::string text;
    std::vector<std::string> document_ids;   // documents whose header went in, in packing order
    std::uint64_t used_tokens = 0;           // the preamble not counted
    std::uint64_t budget_tokens = 0;
    bool truncated = false;                  // a header, chunk or legacy upload left out or cut
};

// The prep's documents (only those in `document_ids` when given; legacy uploads only when not)
// chunk by chunk within `budget_tokens`, the most relevant to `query` first. A header must leave
// room below the budget; a chunk or legacy block may fill it exactly.
Result<PackedPrepDocumentContext> pack_context(db::Database& db, std::string_view prep_id,
                                               const std::optional<std::vector<std::string>>& document_ids,
                                               std::uint64_t budget_tokens, std::optional<std::string_view> query);
// One line per document (newest first) and one for the legacy uploads; "" when there is none.
Result<std::string> document_inventory_context(db::Database& db, std::string_view prep_id);

// The words of a query that rank documents: trimmed of non-alphanumeric ends, lower-cased, at
// least 3 bytes, the first 12.
std::vector<std::string> query_terms(std::string_view query);

}  // namespace qv::memory::prep_documents
