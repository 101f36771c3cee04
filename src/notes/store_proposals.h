// Note proposals: model-made note material never changes a page by itself; it is filed as a
// proposal that the user accepts or rejects in the notes home.
//
//   auto filed = notes::store::insert_proposal(db, inbox, title, why, classification, text, refs);
//   auto pending = notes::store::load_proposals(db, "pending", 60);   // only those rated ready
//   auto reply = notes::store::accept_note_proposal_data(db, pending->front().id);
//
// Life of an "add_block" or "enrich_block" proposal (a row of `note_proposals`):
//
//   pending --accept_note_proposal_data--> accepted   (benchmark not "blocked"; block written)
//   any     --reject_note_proposal_data--> rejected   (also again)
//
// Only a pending proposal is applied; accepting any other replies {"changed":false,"status":..}.
// The status moves from pending to accepted in the same immediate transaction as the block
// write, its sources, the index record and the activity rows, so a proposal is applied at most
// once, also by two handles at a time, and a failed accept leaves nothing behind.
//
// Quality: every proposal is judged by proposal_quality::benchmark_loaded_proposal when it is
// listed as pending (only "ready" ones are kept) and when it is accepted ("blocked" fails,
// "needs_more_work" is accepted with a warning in the activity feed).
//
// Scope: proposals are filed, found, listed, accepted and rejected in the active local scope
// only; a proposal of another scope looks missing, and so does a target page of another scope.
//
// Replies are free JSON objects (keys in byte order). Errors: the database's own message or
// the short texts named below.
//
// Thread rule: no thread of its own; each operation runs on its caller's thread with the
// caller's own Database, holding its lock throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "notes/records.h"

namespace qv::db {
class Database;
}

namespace qv::notes::store {

// How the filer classified an item: the block kind it should become, its topics, why, and how
// sure it is.
struct Classification {
    std::string kind;
    std::vector<std::string> topics;
    std::string rationale;
    double confidence = 0.5;
};

// Pending proposals the notes home lists (before the quality filter).
inline constexpr std::int64_t kHomePendingProposalLimit = 60;

// Files an "add_block" proposal for `page_id` with its benchmark in the block payload, and the
// activity "proposal_created". False, writing nothing, when a proposal of the scope with the
// same title and content is pending or was accepted.
Result<bool> insert_proposal(db::Database& db, std::string_view page_id, std::string_view title,
                             std::string_view rationale, const Classification& classification,
                             std::string_view content, const std::vector<SourceRef>& source_refs);

// The scope's proposals, newest first, at most `limit`, optionally of one status. With
// "pending" only those the benchmark rates ready are kept, so the list may be shorter than
// `limit` though more are pending.
Result<std::vector<NoteProposal>> load_proposals(db::Database& db, const std::optional<std::string>& status,
                                                 std::int64_t limit);

// Applies a pending proposal: an "enrich_block" one rewrites its block's content and JSON
// columns, any other kind adds a block (user_owned 0, created_by "ai_proposal") with the
// proposal's sources at the end of its page. Replies
// {"block_id","changed":true,"page_id","status":"accepted"}. Fails with "proposal not found",
// "proposal missing target page", "proposal quality benchmark BLOCKED: <summary>",
// "enrichment proposal missing target block", "note block not found" (no such block in scope)
// or "Note page not found: <page id>", each leaving the proposal pending.
Result<nlohmann::json> accept_note_proposal_data(db::Database& db, std::string_view proposal_id);

// Marks the proposal rejected whatever its status and writes "proposal_rejected". Replies
// {"changed":true,"status":"rejected"}; an id that is not a proposal of the scope fails with
// "proposal not found" (NotFound) and writes nothing.
Result<nlohmann::json> reject_note_proposal_data(db::Database& db, std::string_view proposal_id);

}  // namespace qv::notes::store
