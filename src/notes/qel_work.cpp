/*
 * Stores works as rows of note_ai_blocks and moves them between states with SQL that tests the
 * local scope of the page. Reads go through find_visible_work, whose row becomes a record in
 * row_qel_work. Pause and resume are single updates through work_set, while accept and reject
 * share work_decide, which reads the feed and writes it back in one transaction. Creation also
 * reads first, to choose between resetting a row and inserting one. Functions that call the schema
 * step do so before their first statement, because the tables may not exist yet.
 */
#include "notes/qel_work.h"

#include <fmt/format.h>

#include "core/unicode.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/ddl/notes.h"
#include "db/schema.h"
#include "notes/document_store.h"
#include "notes/qel_work_events.h"
#include "notes/store.h"
#include "notes/store_rows.h"

namespace qv::notes::qel_work {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The work's page is in the scope (?2), for statements on `note_ai_blocks` aliased or named w.
constexpr std::string_view kVisible =
    "EXISTS (SELECT 1 FROM note_pages p WHERE p.id = note_ai_blocks.page_id AND p.local_scope = ?2)";

// An absent value becomes an explicit null, so the key stays in the reply instead of dropping out.
OJson work_or_null(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

// The match is exact, so "Living" with a capital becomes "once". The returned view may point into
// the argument, which must therefore outlive it.
std::string_view work_mode(std::string_view mode) {
    return mode == "living" || mode == "standing" ? mode : "once";
}

// An empty or unknown policy falls to the default as well; the result has the same lifetime rule
// as in work_mode.
std::string_view work_policy(std::string_view policy) {
    return policy == "research_ok" || policy == "local_only" ? policy : "local_first";
}

// The anchor's text member `key`, or none.
std::optional<std::string> work_anchor_text(const Json& anchor, std::string_view key) {
    // A null or array anchor, a missing key and a value that is not text, such as 7, all give
    // nullopt, so callers have one case to test.
    if (!anchor.is_object()) return std::nullopt;
    auto it = anchor.find(key);
    if (it == anchor.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// `assignments` on the work when it is visible, then the work as get reads it.
Result<NoteQelWork> work_set(db::Database& db, std::string_view work_id, std::string_view assignments) {
    if (auto schema = ensure_qel_work_schema(db); !schema) return std::unexpected(schema.error());
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // `assignments` is pasted in as SQL text, so callers pass fixed literals and never user input.
    // The numbers ?1 and ?2 are already taken by the work id and the scope that kVisible expects.
    auto changed = db.execute(fmt::format("UPDATE note_ai_blocks SET {}, updated_at = datetime('now') "
                                          "WHERE id = ?1 AND {}",
                                          assignments, kVisible),
                              {work_id, *scope});
    // Zero changed rows is no error at this point. For an id outside the scope the update matches
    // nothing, and the read that follows reports the no-row error.
    if (!changed) return std::unexpected(changed.error());
    return get_note_qel_work_data(db, work_id);
}

// Appends one entry to the visible work's feed and writes `status` with the payload cleared,
// reading the feed inside the write so no entry from another connection is lost.
Status work_decide(db::Database& db, std::string_view work_id, std::string_view living_status,
                   std::string_view other_status, std::string_view living_title, std::string_view other_title,
                   std::string_view summary) {
    auto guard = db.lock();
    // An immediate transaction takes SQLite's write lock before the first read, so no other
    // connection can change the row between the lookup and the UPDATE.
    return db.transaction(
        [&]() -> Status {
            auto scope = db.current_local_scope();
            if (!scope) return std::unexpected(scope.error());
            auto work = find_visible_work(db, *scope, work_id);
            if (!work) return std::unexpected(work.error());
            if (!*work) return std::unexpected(db::query_returned_no_rows());
            // The mode comes from the row just read and picks both the status and the feed title.
            // Accepting a "living" work writes "live"; accepting a "once" or "standing" one writes
            // "accepted".
            const bool living = (*work)->mode == "living";
            // A stored feed that parses but is not an array, such as {}, starts again as [],
            // because push_back on a JSON object throws.
            auto feed = as_array((*work)->live_feed);
            feed.push_back(qel_work_events::live_feed_entry(living ? living_title : other_title, summary, std::nullopt,
                                                            Json::array()));
            // The doubled braces are fmt's escape, so the statement contains '{}'. The new values
            // start at ?3 because kVisible fixes ?2 as the scope.
            auto written = db.execute(fmt::format("UPDATE note_ai_blocks SET status = ?3, proposal_payload_json = '{{}}', "
                                                  "live_feed_json = ?4, updated_at = datetime('now') "
                                                  "WHERE id = ?1 AND {}",
                                                  kVisible),
                                      {work_id, *scope, living ? living_status : other_status, feed.dump()});
            if (!written) return std::unexpected(written.error());
            return {};
        },
        db::TxMode::Immediate);
}

}  // namespace

// The ordered type keeps keys in the order they are assigned, so moving a line changes the layout
// of the reply. Nested values come from the plain JSON type, which sorts its own keys.
void to_json(OJson& j, const NoteQelWork& r) {
    j = OJson::object();
    j["id"] = r.id;
    j["page_id"] = r.page_id;
    j["mode"] = r.mode;
    j["source_policy"] = r.source_policy;
    j["status"] = r.status;
    j["prompt"] = r.prompt;
    j["title"] = r.title;
    j["criteria"] = OJson(r.criteria);
    j["anchor"] = OJson(r.anchor);
    j["target_preview"] = work_or_null(r.target_preview);
    j["live_feed"] = OJson(r.live_feed);
    j["proposal_payload"] = OJson(r.proposal_payload);
    j["source_refs"] = OJson(r.source_refs);
    j["lens_items"] = OJson(r.lens_items);
    j["run_count"] = r.run_count;
    j["created_at"] = r.created_at;
    j["updated_at"] = r.updated_at;
    j["last_run_at"] = work_or_null(r.last_run_at);
    j["next_run_after"] = work_or_null(r.next_run_after);
}

Status ensure_qel_work_schema(db::Database& db) {
    auto guard = db.lock();
    if (auto made = db.execute_batch(db::ddl::kCreateQelWorkTables); !made) return made;
    // These run after the batch because ALTER needs the table to exist. On a file that already has
    // the column SQLite refuses the statement, and the loop goes on without passing that to the
    // caller. SQLite adds a NOT NULL column only with a default that is not null, hence '[]' and
    // 0; next_run_at may be NULL and starts so in existing rows.
    for (auto sql : {"ALTER TABLE note_qel_scratchpad ADD COLUMN facts_json TEXT NOT NULL DEFAULT '[]'",
                     "ALTER TABLE note_ai_blocks ADD COLUMN auto_apply INTEGER NOT NULL DEFAULT 0",
                     "ALTER TABLE note_ai_blocks ADD COLUMN next_run_at TEXT"})
        db::add_column_logged(db, sql, "[qel-work] column migration");
    return {};
}

// Columns are read by position, one per call on the cursor, so these reads must stay in step with
// kWorkColumns. A column added to only one of the two shifts every field after it.
Result<NoteQelWork> row_qel_work(const db::Statement& row) {
    store::RowsCursor c(row);
    NoteQelWork w;
    w.id = c.next<std::string>();
    w.page_id = c.next<std::string>();
    w.mode = c.next<std::string>();
    w.source_policy = c.next<std::string>();
    w.status = c.next<std::string>();
    w.prompt = c.next<std::string>();
    w.title = c.next<std::string>();
    w.criteria = c.next_json(Json::array());
    w.anchor = c.next_json(Json::object());
    w.target_preview = c.next<std::optional<std::string>>();
    w.live_feed = c.next_json(Json::array());
    w.proposal_payload = c.next_json(Json::object());
    w.source_refs = c.next_json(Json::array());
    w.lens_items = c.next_json(Json::array());
    w.run_count = c.next<std::int64_t>();
    w.created_at = c.next<std::string>();
    w.updated_at = c.next<std::string>();
    w.last_run_at = c.next<std::optional<std::string>>();
    w.next_run_after = c.next<std::optional<std::string>>();
    // The cursor remembers a failed read, so one test after the last column covers them all and no
    // half-filled record is returned.
    if (c.error()) return std::unexpected(*c.error());
    return w;
}

Json as_array(const Json& value) { return value.is_array() ? value : Json::array(); }

// The result has two layers: an error means the query or the row failed, an empty optional means
// no visible work. Callers must test both before they dereference twice.
Result<std::optional<NoteQelWork>> find_visible_work(db::Database& db, std::string_view scope,
                                                     std::string_view work_id) {
    // The text is built on the first call and reused, and C++ makes that initialization safe
    // across threads. The inner join also hides a work whose page row no longer exists.
    static const std::string sql = fmt::format(
        "SELECT {} FROM note_ai_blocks w JOIN note_pages p ON p.id = w.page_id WHERE w.id = ?1 AND p.local_scope = ?2",
        kWorkColumns);
    return db.query_one(sql, {work_id, scope}, row_qel_work);
}

Result<NoteQelWork> get_note_qel_work_data(db::Database& db, std::string_view work_id) {
    if (auto schema = ensure_qel_work_schema(db); !schema) return std::unexpected(schema.error());
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto work = find_visible_work(db, *scope, work_id);
    if (!work) return std::unexpected(work.error());
    if (!*work) return std::unexpected(db::query_returned_no_rows());
    return std::move(**work);
}

// Works from any status, since work_set tests the scope and not the current state. The time in
// next_run_after is left as it is, whereas resume clears it.
Result<NoteQelWork> pause_note_qel_work_data(db::Database& db, std::string_view work_id) {
    return work_set(db, work_id, "status = 'paused'");
}

Result<NoteQelWork> resume_note_qel_work_data(db::Database& db, std::string_view work_id) {
    return work_set(db, work_id, "status = 'working', next_run_after = NULL");
}

Result<Json> accept_note_qel_work_data(db::Database& db, std::string_view work_id,
                                       const std::optional<std::string>& current_document_json) {
    // Read first because the save needs the work's page_id. An id that is not visible therefore
    // fails here, before any document is written.
    auto work = get_note_qel_work_data(db, work_id);
    if (!work) return std::unexpected(work.error());
    // Only nullopt skips the save; an empty string counts as a document and is passed on.
    if (current_document_json) {
        auto saved = document::save_note_document_data(db, work->page_id, *current_document_json, std::nullopt);
        if (!saved) return std::unexpected(saved.error());
    }
    // The record read above is not used for the decision. work_decide reads the row again in its
    // own transaction, so a feed entry added while the document was being saved is kept.
    if (auto decided = work_decide(db, work_id, "live", "accepted", "Suggestion accepted", "Suggestion accepted",
                                   "The proposed note change was applied to the document.");
        !decided)
        return std::unexpected(decided.error());
    return Json{{"changed", true}, {"status", "accepted"}};
}

Result<Json> reject_note_qel_work_data(db::Database& db, std::string_view work_id) {
    // Needed here because work_decide does not run the schema step; accept gets it through its
    // first read.
    if (auto schema = ensure_qel_work_schema(db); !schema) return std::unexpected(schema.error());
    if (auto decided = work_decide(db, work_id, "live", "rejected", "Suggestion dismissed", "Proposal rejected",
                                   "Qel kept the note unchanged.");
        !decided)
        return std::unexpected(decided.error());
    return Json{{"changed", true}, {"status", "rejected"}};
}

Result<Json> set_note_qel_work_auto_apply_data(db::Database& db, std::string_view work_id, bool enabled) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto changed = db.execute(fmt::format("UPDATE note_ai_blocks SET auto_apply = ?3, updated_at = datetime('now') "
                                          "WHERE id = ?1 AND {}",
                                          kVisible),
                              {work_id, *scope, enabled ? 1 : 0});
    if (!changed) return std::unexpected(changed.error());
    // SQLite counts a matched row as changed even when the value stays the same, so switching on
    // twice succeeds both times. Zero means that the id matched no work in the scope.
    if (*changed == 0) return std::unexpected(Error("work not found", ErrorKind::NotFound));
    return Json{{"auto_apply", enabled}, {"work_id", work_id}};
}

Result<NoteQelWork> create_note_qel_work_job_data(db::Database& db, std::string_view page_id, const Json& anchor,
                                                  std::string_view prompt, std::string_view mode,
                                                  std::string_view source_policy) {
    if (auto schema = ensure_qel_work_schema(db); !schema) return std::unexpected(schema.error());
    auto asked_id = work_anchor_text(anchor, "workId");
    // Trimming serves only the blank test. An id such as " a1 " is used with its spaces, while "
    // " gets a new UUID.
    const std::string id = asked_id && !trim_unicode(*asked_id).empty() ? *asked_id : new_uuid_v4();
    const auto preview = work_anchor_text(anchor, "targetPreview");
    const std::optional<std::string> target_preview =
        preview ? std::optional(store::truncate(*preview, kTargetPreviewChars)) : std::nullopt;
    // The anchor is stored as given: a targetPreview of 1,500 characters stays whole in
    // anchor_json, and only the target_preview column gets the cut text.
    const auto anchor_text = anchor.dump();
    const auto m = work_mode(mode);
    const auto policy = work_policy(source_policy);

    auto guard = db.lock();
    auto written = db.transaction(
        [&]() -> Status {
            auto scope = db.current_local_scope();
            if (!scope) return std::unexpected(scope.error());
            // The lookup shares the transaction with the write, so two connections that ask for
            // the same id cannot both see it as missing and both insert.
            auto existing = find_visible_work(db, *scope, id);
            if (!existing) return std::unexpected(existing.error());
            constexpr std::string_view page_in_scope =
                "EXISTS (SELECT 1 FROM note_pages WHERE id = ?2 AND local_scope = ?3)";
            if (*existing) {
                // Parameters ?1 to ?9 mean the same in this statement and in the INSERT below,
                // which adds ?10 for the feed. page_in_scope relies on that, as it names ?2 for
                // the page and ?3 for the scope.
                auto reset = db.execute(
                    fmt::format("UPDATE note_ai_blocks SET page_id = ?2, mode = ?4, source_policy = ?5, "
                                "status = 'working', prompt = ?6, title = ?7, anchor_json = ?8, target_preview = ?9, "
                                "updated_at = datetime('now') WHERE id = ?1 AND {}",
                                page_in_scope),
                    {id, page_id, *scope, m, policy, prompt, kWorkingTitle, anchor_text, target_preview});
                if (!reset) return std::unexpected(reset.error());
                return {};
            }
            Json feed = Json::array();
            feed.push_back(qel_work_events::live_feed_entry(
                "Qel started", "Local AI is working in the background. You can keep editing this note.", std::nullopt,
                Json::array()));
            // INSERT with SELECT and WHERE tests the page and writes the row in one statement,
            // giving one row or none. Columns not listed, such as run_count, take the table's
            // defaults.
            auto inserted = db.execute(
                fmt::format("INSERT INTO note_ai_blocks (id, page_id, mode, source_policy, status, prompt, title, "
                            "anchor_json, target_preview, live_feed_json) "
                            "SELECT ?1, ?2, ?4, ?5, 'working', ?6, ?7, ?8, ?9, ?10 WHERE {}",
                            page_in_scope),
                {id, page_id, *scope, m, policy, prompt, kWorkingTitle, anchor_text, target_preview, feed.dump()});
            if (!inserted) return std::unexpected(inserted.error());
            // A page that is missing or out of scope raises no SQL error, so the row count is the
            // only sign of it.
            if (*inserted == 0)
                return std::unexpected(Error(fmt::format("Note page not found: {}", page_id), ErrorKind::NotFound));
            return {};
        },
        db::TxMode::Immediate);
    if (!written) return std::unexpected(written.error());
    return get_note_qel_work_data(db, id);
}

Result<NoteQelWork> create_standing_note_qel_work_data(db::Database& db, std::string_view page_id,
                                                       std::string_view title, std::string_view prompt,
                                                       std::string_view cadence) {
    // The title goes in as the preview because creation fills the title column with kWorkingTitle:
    // "Weekly review" ends up in target_preview while the title reads "Qel is working". With no
    // workId in the anchor, the call takes a new id and does not reset an earlier work.
    const Json anchor{{"cadence", cadence}, {"targetPreview", title}};
    auto work = create_note_qel_work_job_data(db, page_id, anchor, prompt, "standing", "local_first");
    if (!work) return work;
    // Set separately because creation does not write next_run_at. The column is not part of
    // kWorkColumns either, so the record already in hand is still right and needs no second read.
    auto due = db.execute("UPDATE note_ai_blocks SET next_run_at = datetime('now') WHERE id = ?1", {work->id});
    if (!due) return std::unexpected(due.error());
    return work;
}

Result<std::string> load_page_document(db::Database& db, std::string_view page_id) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // The column is read as an optional so that two cases stay apart: a missing row becomes the
    // no-row error, while a row with a NULL document gives "".
    auto doc = db.query_one("SELECT document_json FROM note_pages WHERE id = ?1 AND local_scope = ?2",
                            {page_id, *scope},
                            [](const db::Statement& row) { return row.get<std::optional<std::string>>(0); });
    if (!doc) return std::unexpected(doc.error());
    if (!*doc) return std::unexpected(db::query_returned_no_rows());
    return (*doc)->value_or("");
}

}  // namespace qv::notes::qel_work
