/*
 * Stages prep documents and reads them back through SQLite. Staging derives the hash, MIME type,
 * summary and chunks from the text, then writes one row plus its chunks in a single transaction
 * and returns the stored row. The scoped reads and writes take the handle's lock first, then fetch
 * the active scope, then filter through `meeting_prep`, so a document of another scope looks the
 * same as a missing one. Reads of whole documents share one column list whose order row_to_summary
 * depends on.
 */
#include "memory/prep_documents.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/preps.h"
#include "llm/context_budget.h"
#include "memory/chunker.h"

namespace qv::memory::prep_documents {

namespace {

// Until indexing writes a real summary, the document's opening stands in for it; the inventory shows only
// its first 240 characters, the rest serves the ranking by summary terms.
constexpr std::size_t kSummaryPreviewChars = 600;
// Stored only when the text is blank after trimming; update_document_status replaces it once a
// caller passes a real summary.
constexpr std::string_view kPendingSummary = "Readable text extracted; background indexing pending.";

// Keys must be lower case, because mime_type_for lower-cases the extension before it compares. The
// views it returns point into this table, which lives as long as the program.
constexpr std::pair<std::string_view, std::string_view> kPrepMimeTypes[] = {
    {"md", "text/plain"},
    {"txt", "text/plain"},
    {"rtf", "text/plain"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
};

// The columns of PrepDocumentSummary, for reads joined to the prep (alias d).
constexpr std::string_view kPrepDocColumns =
    "d.id, d.prep_id, d.batch_id, d.filename, d.source_path, d.source_hash, d.mime_type, d.status, "
    "d.content_chars, d.token_estimate, d.summary, d.error, d.created_at, d.updated_at";

// `doing` names the operation in the error's context. Callers already hold the handle's lock here
// and keep it for their statements, so the scope and the query filtered by it belong to one locked
// stretch.
Result<std::string> prep_docs_scope(db::Database& db, std::string_view doing) {
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error().context(std::string(doing)));
    return std::move(*scope);
}

}  // namespace

nlohmann::ordered_json to_json(const PrepDocumentSummary& doc) {
    // The nullptr arm converts to ordered_json, so an absent value is written as JSON null instead
    // of dropping its key.
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
    // ordered_json keeps insertion order, so the order of the assignments below is the order of
    // the keys in the output.
    nlohmann::ordered_json j;
    j["id"] = doc.id;
    j["prepId"] = doc.prep_id;
    j["batchId"] = opt(doc.batch_id);
    j["filename"] = doc.filename;
    j["sourcePath"] = opt(doc.source_path);
    j["sourceHash"] = opt(doc.source_hash);
    j["mimeType"] = opt(doc.mime_type);
    j["status"] = doc.status;
    j["contentChars"] = doc.content_chars;
    j["tokenEstimate"] = doc.token_estimate;
    j["summary"] = opt(doc.summary);
    j["error"] = opt(doc.error);
    j["createdAt"] = doc.created_at;
    j["updatedAt"] = doc.updated_at;
    return j;
}

// Reads by position, so the numbers below must follow kPrepDocColumns: a column added or moved
// there has to be added or moved here too. Optional fields accept NULL through their type.
Result<PrepDocumentSummary> row_to_summary(const db::Statement& row) {
    PrepDocumentSummary d;
    std::optional<Error> bad;
    // T is deduced from the target field. The first failure is kept in `bad` and turns the later
    // reads into no-ops, so the error names the first column that could not be read and no
    // half-filled summary is returned.
    auto read = [&]<class T>(int col, T& into) {
        if (bad) return;
        auto v = row.get<T>(col);
        if (v) {
            into = std::move(*v);
        } else {
            bad = v.error().context(fmt::format("prep_documents column {}", row.column_name(col)));
        }
    };
    read(0, d.id);
    read(1, d.prep_id);
    read(2, d.batch_id);
    read(3, d.filename);
    read(4, d.source_path);
    read(5, d.source_hash);
    read(6, d.mime_type);
    read(7, d.status);
    read(8, d.content_chars);
    read(9, d.token_estimate);
    read(10, d.summary);
    read(11, d.error);
    read(12, d.created_at);
    read(13, d.updated_at);
    if (bad) return std::unexpected(std::move(*bad));
    return d;
}

// The trailing byte and the zero padding are part of the stored format: changing either gives the
// same text a different `source_hash` from the one already in its row. Padding keeps the width
// fixed, so a hash value of 0x1f still prints as 16 digits.
std::string source_hash(std::string_view text) {
    std::string stream;
    stream.reserve(text.size() + 1);
    stream.append(text);
    stream.push_back(static_cast<char>(0xFF));
    return fmt::format("{:016x}", siphash13(stream));
}

// "Plan.v2.PDF" gives "pdf" and so application/pdf. A name without a dot is compared whole, so a
// file called just "csv" counts as text/csv.
std::optional<std::string_view> mime_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    auto ext = to_lower_full(dot == std::string_view::npos ? path : path.substr(dot + 1));
    for (const auto& [e, mime] : kPrepMimeTypes)
        if (e == ext) return mime;
    return std::nullopt;
}

// `take_utf8_chars` counts characters while the size test compares bytes; equal sizes mean nothing
// was cut. With limit 3, "héllo" yields "hél...", so a cut result is three characters longer than
// the limit.
std::string safe_prefix(std::string_view text, std::size_t limit) {
    auto head = take_utf8_chars(text, limit);
    if (head.size() == text.size()) return std::string(text);
    return std::string(head) + "...";
}

// Trimming comes before the cut, so leading blanks use up none of the 600 characters. A
// 700-character text gives 17 characters of label, 600 of text and 3 dots, 620 in all.
std::string staging_summary(std::string_view text) {
    auto preview = safe_prefix(trim_unicode(text), kSummaryPreviewChars);
    if (preview.empty()) return std::string(kPendingSummary);
    std::replace(preview.begin(), preview.end(), '\n', ' ');
    return "Initial extract: " + preview;
}

Result<PrepDocumentSummary> stage_document(db::Database& db, std::string_view prep_id, std::string_view batch_id,
                                           std::string_view filename, std::optional<std::string_view> source_path,
                                           std::string_view text) {
    // The text work first, so the lock is held only for the writes.
    const auto id = new_uuid_v4();
    const auto chars = static_cast<std::int64_t>(utf8_length(text));
    const auto tokens = static_cast<std::int64_t>(llm::estimate_tokens(text));
    const auto hash = source_hash(text);
    // The source path wins over the display name: path "/in/a.docx" with filename "Notes" is typed
    // as docx. An unknown extension leaves the column NULL and does not stop the staging.
    const auto mime = mime_type_for(source_path ? *source_path : filename);
    const auto summary = staging_summary(text);
    const auto chunks = chunker::chunk_spans_with_overlap(text, kChunkMaxBytes, kChunkOverlapBytes);

    // Held until the function returns, so get_document below takes the lock a second time on the
    // same thread; this relies on the handle's lock being re-entrant.
    auto lock = db.lock();
    auto scope = prep_docs_scope(db, "stage prep document");
    if (!scope) return std::unexpected(scope.error());
    auto stored = db.transaction(
        [&]() -> Status {
            // One statement checks the prep's scope and inserts, so no other handle can slip a
            // delete in between.
            auto inserted = db.execute(
                "INSERT INTO prep_documents (id, prep_id, batch_id, filename, source_path, source_hash, mime_type, "
                "status, content_chars, token_estimate, summary, updated_at) "
                "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, 'ready', ?8, ?9, ?10, datetime('now') "
                "WHERE EXISTS (SELECT 1 FROM meeting_prep WHERE id = ?2 AND local_scope = ?11)",
                {id, prep_id, batch_id, filename, source_path, hash, mime, chars, tokens, summary, *scope});
            if (!inserted) return std::unexpected(inserted.error().context("insert prep document"));
            // Zero rows means the EXISTS test failed: the prep is missing or belongs to another
            // scope, and the message does not tell which. Returning an error from the lambda ends
            // the transaction without storing anything.
            if (*inserted == 0)
                return std::unexpected(Error(fmt::format("Meeting prep not found: {}", prep_id), ErrorKind::NotFound));
            // Prepared once and rebound for each chunk. The statement is local to the lambda, so
            // it is finalized before the transaction is closed.
            auto st = db.prepare(
                "INSERT INTO prep_document_chunks (id, document_id, chunk_index, text, char_count, token_estimate, "
                "facts_status, text_offset) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7)");
            if (!st) return std::unexpected(st.error().context("insert prep document chunk"));
            // If the chunker returns no spans, the loop is skipped and the document row is still
            // stored as 'ready', without chunks.
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                const auto& c = chunks[i];
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the reset must precede bind_all.
                st->reset();
                // Counts are per chunk and include the overlap, so their sum over a document can
                // exceed its `content_chars`.
                st->bind_all({new_uuid_v4(), id, i, c.text, utf8_length(c.text), llm::estimate_tokens(c.text),
                              c.offset});
                if (auto r = st->run(); !r)
                    return std::unexpected(r.error().context(fmt::format("insert chunk {} of {}", i, id)));
            }
            return {};
        },
        db::TxMode::Immediate);
    if (!stored) return std::unexpected(stored.error());

    // The insert does not set created_at, so the row is read back to return what the database
    // actually holds. The result has two layers: a failed read, and a row that was not found.
    auto doc = get_document(db, id);
    if (!doc) return std::unexpected(doc.error().context("read back staged document"));
    if (!*doc) return fail("staged document missing");
    return std::move(**doc);
}

Result<std::optional<PrepDocumentSummary>> get_document(db::Database& db, std::string_view document_id) {
    auto lock = db.lock();
    auto scope = prep_docs_scope(db, "get prep document");
    if (!scope) return std::unexpected(scope.error());
    return db.query_one(fmt::format("SELECT {} FROM prep_documents d JOIN meeting_prep p ON p.id = d.prep_id "
                                    "WHERE d.id = ?1 AND p.local_scope = ?2",
                                    kPrepDocColumns),
                        {document_id, *scope}, row_to_summary);
}

Result<std::vector<PrepDocumentSummary>> list_documents(db::Database& db, std::string_view prep_id) {
    auto lock = db.lock();
    auto scope = prep_docs_scope(db, "list prep documents");
    if (!scope) return std::unexpected(scope.error());
    // rowid breaks ties of documents staged within one second.
    return db.query(fmt::format("SELECT {} FROM prep_documents d JOIN meeting_prep p ON p.id = d.prep_id "
                                "WHERE d.prep_id = ?1 AND p.local_scope = ?2 ORDER BY d.created_at DESC, d.rowid DESC",
                                kPrepDocColumns),
                    {prep_id, *scope}, row_to_summary);
}

// COALESCE keeps the old summary when none is given, while the error is overwritten each time: a
// call without an error clears an earlier one. The number of changed rows is not reported, so a
// caller that must know whether the document exists has to ask get_document. The status string is
// stored unchecked.
Status update_document_status(db::Database& db, std::string_view document_id, std::string_view status,
                              std::optional<std::string_view> summary, std::optional<std::string_view> error) {
    auto lock = db.lock();
    auto scope = prep_docs_scope(db, "update prep document status");
    if (!scope) return std::unexpected(scope.error());
    auto r = db.execute(
        "UPDATE prep_documents SET status = ?2, summary = COALESCE(?3, summary), error = ?4, updated_at = datetime('now') "
        "WHERE id = ?1 AND prep_id IN (SELECT id FROM meeting_prep WHERE local_scope = ?5)",
        {document_id, status, summary, error, *scope});
    if (!r) return std::unexpected(r.error().context(fmt::format("update status of prep document {}", document_id)));
    return {};
}

// Chunks are read in index order because the join needs them in reading order; the stored offsets
// let it recognise the passages that neighbouring chunks share.
Result<std::string> document_text(db::Database& db, std::string_view document_id) {
    auto lock = db.lock();
    auto scope = prep_docs_scope(db, "read prep document text");
    if (!scope) return std::unexpected(scope.error());
    auto spans = db.query(
        "SELECT c.text, c.text_offset FROM prep_document_chunks c JOIN prep_documents d ON d.id = c.document_id "
        "JOIN meeting_prep p ON p.id = d.prep_id WHERE c.document_id = ?1 AND p.local_scope = ?2 "
        "ORDER BY c.chunk_index ASC",
        {document_id, *scope}, [](const db::Statement& row) -> Result<chunker::ChunkSpan> {
            auto text = row.get<std::string>(0);
            if (!text) return std::unexpected(text.error());
            auto offset = row.get<std::optional<std::int64_t>>(1);
            if (!offset) return std::unexpected(offset.error());
            // NULL or a negative offset becomes "no offset"; cast to size_t, a negative one would
            // turn into a huge position.
            std::optional<std::size_t> at;
            if (*offset && **offset >= 0) at = static_cast<std::size_t>(**offset);
            return chunker::ChunkSpan{std::move(*text), at};
        });
    if (!spans) return std::unexpected(spans.error().context(fmt::format("read chunks of {}", document_id)));
    return chunker::join_chunk_spans(*spans);
}

std::vector<nlohmann::json> load_legacy_docs(db::Database& db, std::string_view prep_id) {
    auto prep = db::get_meeting_prep(db, prep_id);
    // Default for a missing prep and for a column that is absent or not a string; it parses to an
    // empty array, so these cases need no branch of their own.
    std::string stored = "[]";
    if (prep) {
        auto it = prep->find("uploaded_docs");
        if (it != prep->end() && it->is_string()) stored = it->get<std::string>();
    }
    auto docs = parse_json(stored);
    if (!docs || !docs->is_array()) return {};
    // Elements are handed on whatever their type: `["a", 3]` yields two entries, so callers must
    // check each one before reading fields from it.
    return docs->get<std::vector<nlohmann::json>>();
}

}  // namespace qv::memory::prep_documents
