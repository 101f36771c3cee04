// The store of the assistant's work on note pages: a work is one job on one page ("once",
// "living" kept up to date, or "standing" on a cadence), each pass of it a run; the lens items
// it extracts and the page-editor controller's state hang off it. Here: the tables, the
// NoteQelWork record and the state changes the page asks for between passes.
//
//   auto work = notes::qel_work::create_note_qel_work_job_data(db, page_id, anchor, prompt, "living", "local_first");
//   auto paused = notes::qel_work::pause_note_qel_work_data(db, work->id);
//   auto reply = notes::qel_work::accept_note_qel_work_data(db, work->id, merged_document);
//
// Statuses: "working" (a pass queued or running), "ready" (a proposal waits), "live" (a living
// work is current), "accepted", "rejected", "paused", and the failure states "blocked",
// "needs_more_work" and "failed" (notes/qel_run_state.h).
//   any --create/reset, resume, follow-up--> working     any --pause--> paused
//   any --accept--> live (living) | accepted          any --reject--> live (living) | rejected
// Accept and reject also clear the pending proposal, so a "live" work with an empty payload
// has nothing to review.
//
// Scope: a work is visible only while its page is in the active local scope; any other id
// (missing, or on another scope's page) reads as the no-row error and is never changed.
// Writes that read the work first (accept, reject, create or reset) run in one immediate
// transaction, so an entry appended through another connection in between is not lost.
//
// Feeds and payloads are single JSON text columns rewritten whole, compact, keys in byte order.
// A JSON column that does not parse reads as its fallback ([] or {}) and the row still loads.
//
// Thread rule: the caller's Database on the caller's thread; no thread of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qv::db {
class Database;
class Statement;
}  // namespace qv::db

namespace qv::notes::qel_work {

// The title a work carries while a pass runs and until its first pass ends.
inline constexpr std::string_view kWorkingTitle = "Qel is working";
// Longest target preview kept, in characters, before "...".
inline constexpr std::size_t kTargetPreviewChars = 1200;

struct NoteQelWork {
    std::string id;
    std::string page_id;
    std::string mode;            // "once", "living", "standing"
    std::string source_policy;   // "local_first", "local_only", "research_ok"
    std::string status;
    std::string prompt;
    std::string title;
    nlohmann::json criteria = nlohmann::json::array();
    nlohmann::json anchor = nlohmann::json::object();   // may carry workId, targetPreview, cadence
    std::optional<std::string> target_preview;
    nlohmann::json live_feed = nlohmann::json::array();
    nlohmann::json proposal_payload = nlohmann::json::object();   // {} = nothing pending
    nlohmann::json source_refs = nlohmann::json::array();
    nlohmann::json lens_items = nlohmann::json::array();
    std::int64_t run_count = 0;   // successful passes
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_run_at;
    std::optional<std::string> next_run_after;   // living works: when the next refresh is due
    bool operator==(const NoteQelWork&) const = default;
};
// The 19 fields in order, absent optionals as null.
void to_json(nlohmann::ordered_json& j, const NoteQelWork& r);

// The columns row_qel_work reads, in its order, of `note_ai_blocks` aliased "w".
inline constexpr std::string_view kWorkColumns =
    "w.id, w.page_id, w.mode, w.source_policy, w.status, w.prompt, w.title, w.criteria_json, w.anchor_json, "
    "w.target_preview, w.live_feed_json, w.proposal_payload_json, w.source_refs_json, w.lens_items_json, "
    "w.run_count, w.created_at, w.updated_at, w.last_run_at, w.next_run_after";

// Makes the four work tables and their indexes when missing, then adds the columns older files
// lack (`note_qel_scratchpad.facts_json`, `note_ai_blocks.auto_apply` and `next_run_at`).
// Idempotent; only a failure to make the tables is returned. Runs before every use.
Status ensure_qel_work_schema(db::Database& db);

// One row of kWorkColumns. A NULL or number in a required text column fails the row.
Result<NoteQelWork> row_qel_work(const db::Statement& row);
// The elements of `value` as an array: itself when it is one, else [].
nlohmann::json as_array(const nlohmann::json& value);

// The work when it is visible in `scope`, without the schema step (for callers that ran it).
Result<std::optional<NoteQelWork>> find_visible_work(db::Database& db, std::string_view scope,
                                                     std::string_view work_id);
// The work; the no-row error when it is not visible.
Result<NoteQelWork> get_note_qel_work_data(db::Database& db, std::string_view work_id);
// Status "paused"; a pass already running is not stopped. Returns the work as get reads it.
Result<NoteQelWork> pause_note_qel_work_data(db::Database& db, std::string_view work_id);
// Status "working" with `next_run_after` cleared; starting the pass is the caller's.
Result<NoteQelWork> resume_note_qel_work_data(db::Database& db, std::string_view work_id);
// The page has merged the proposal itself: its merged document, when given, is saved to the
// work's page as a save without a base version does (notes/document_store.h); a failed save
// stops before the work is touched. Then the feed gets "Suggestion accepted", the payload is
// cleared and the status becomes "live" (living) or "accepted". Replies
// {"changed":true,"status":"accepted"} whatever the mode.
Result<nlohmann::json> accept_note_qel_work_data(db::Database& db, std::string_view work_id,
                                                 const std::optional<std::string>& current_document_json);
// The page is left alone; the feed gets "Suggestion dismissed" (living, which stays "live") or
// "Proposal rejected" (status "rejected"); the payload is cleared. Replies
// {"changed":true,"status":"rejected"}.
Result<nlohmann::json> reject_note_qel_work_data(db::Database& db, std::string_view work_id);
// Stores the user's switch (no pass reads it). "work not found" when no visible work changed;
// else {"auto_apply","work_id"}. Does not run the schema step: its command does.
Result<nlohmann::json> set_note_qel_work_auto_apply_data(db::Database& db, std::string_view work_id, bool enabled);

// Creates the work, or resets the visible work that the anchor's `workId` (text, not blank)
// names: same id, status "working", title "Qel is working", the new page, mode, policy, prompt,
// anchor and target preview, its feed, proposal, criteria, sources, lens items, run count and
// schedule kept. A reset onto a page outside the scope changes nothing. A new work starts with
// the feed entry "Qel started" and is written only on a page of the scope, else the error is
// "Note page not found: <page id>". Modes other than "living" and "standing" are "once";
// policies other than "research_ok" and "local_only" are "local_first"; a text `targetPreview`
// is cut to 1,200 characters and "...". Returns the work as get reads it.
Result<NoteQelWork> create_note_qel_work_job_data(db::Database& db, std::string_view page_id,
                                                  const nlohmann::json& anchor, std::string_view prompt,
                                                  std::string_view mode, std::string_view source_policy);
// A "standing" "local_first" work with the anchor {cadence, targetPreview: title}, due at once
// (`next_run_at` now). Starts no pass. Returns the work as creation returned it.
Result<NoteQelWork> create_standing_note_qel_work_data(db::Database& db, std::string_view page_id,
                                                       std::string_view title, std::string_view prompt,
                                                       std::string_view cadence);

// The page's stored editor document, "" when it has none; the no-row error for a page that is
// not in the scope.
Result<std::string> load_page_document(db::Database& db, std::string_view page_id);

}  // namespace qv::notes::qel_work
