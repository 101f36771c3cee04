/*
 * Carries AI note proposals from filing to decision: a proposal is stored with its full block
 * payload, listed for review, and then accepted into a page or rejected. Filing writes the payload
 * keys that accepting later reads back, so both ends must agree on their names. Accepting rates
 * the proposal again, writes or enriches the block, and only then marks the proposal accepted,
 * touches the page, and records the index row and activity. Filing, accepting and rejecting each
 * hold the database lock around one immediate transaction and read the active scope inside it. The
 * helpers in the unnamed namespace rely on that and open no transaction themselves.
 */
#include "notes/store_proposals.h"

#include <fmt/format.h>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/uuid.h"
#include "db/database.h"
#include "notes/proposal_quality.h"
#include "notes/store.h"
#include "notes/store_rows.h"
#include "notes/store_shared.h"

namespace qv::notes::store {
namespace {

using Json = nlohmann::json;
using meeting::grounding::QualityStatus;

// Stored under `ai_context` in the payload; accepting an add_block proposal copies that member
// into the block, so the origin stays with the note.
constexpr std::string_view kIngestOrigin = "notes_diary_ingest";
constexpr std::string_view kReviewPolicy =
    "AI-created note material is proposed first. Accepting this proposal is the user-visible change.";

// An empty optional means no such proposal in this scope, which the caller turns into its own
// NotFound; an error means the read itself failed.
Result<std::optional<NoteProposal>> proposals_find(db::Database& db, const std::string& scope,
                                                   std::string_view proposal_id) {
    // Built once, on the first call. The column list is the one load_proposals selects, because
    // both hand their rows to row_proposal.
    static const std::string sql =
        fmt::format("SELECT {} FROM note_proposals WHERE id = ?1 AND local_scope = ?2", kProposalColumns);
    return db.query_one(sql, {proposal_id, scope}, row_proposal);
}

// `key` of the block payload as JSON text; none when the payload has no such member.
std::optional<std::string> proposals_payload_json(const NoteProposal& p, std::string_view key) {
    if (!p.block_payload.is_object()) return std::nullopt;
    auto it = p.block_payload.find(key);
    // Absent and null differ here: a payload without "semantic" gives none, while {"semantic":
    // null} gives the JSON text of null, which COALESCE in proposals_enrich treats as a value to
    // store.
    if (it == p.block_payload.end()) return std::nullopt;
    return dump_json(*it);
}

// New content and JSON columns for the proposal's target block; what the payload lacks is kept.
Status proposals_enrich(db::Database& db, const std::string& scope, const NoteProposal& p) {
    // Must come first: the UPDATE below and proposals_accept both dereference target_block_id.
    if (!p.target_block_id)
        return std::unexpected(Error("enrichment proposal missing target block", ErrorKind::InvalidArgument));
    auto content = proposal_quality::payload_text(p, "content");
    // A value that is none binds as SQL NULL, so COALESCE keeps the column: a payload with only
    // "semantic" leaves content and ai_context_json alone, yet version still goes up, say from 3
    // to 4. Blocks are confined to the scope through their page, hence the subquery.
    auto updated = db.execute(
        "UPDATE note_blocks SET content = COALESCE(?1, content), semantic_json = COALESCE(?2, semantic_json), "
        "ai_context_json = COALESCE(?3, ai_context_json), updated_at = datetime('now'), version = version + 1 "
        "WHERE id = ?4 AND page_id IN (SELECT id FROM note_pages WHERE local_scope = ?5)",
        {content, proposals_payload_json(p, "semantic"), proposals_payload_json(p, "ai_context"), *p.target_block_id,
         scope});
    if (!updated) return std::unexpected(updated.error());
    // Marking it accepted would tell the user a change was made that was not.
    if (*updated == 0) return std::unexpected(Error("note block not found", ErrorKind::NotFound));
    return {};
}

// A new block at the end of the page with the proposal's sources; its id.
Result<std::string> proposals_add_block(db::Database& db, const std::string& scope, const NoteProposal& p,
                                        const std::string& page_id) {
    // Made before the insert because the source rows refer to it and the caller needs it for the
    // index and activity.
    std::string id = new_uuid_v4();
    // A new block has no earlier value to keep, so a missing member becomes the JSON text "null"
    // here, unlike in proposals_enrich.
    auto semantic = proposals_payload_json(p, "semantic").value_or("null");
    auto context = proposals_payload_json(p, "ai_context").value_or("null");
    // An unknown kind becomes "text" through allowed_kind, and a payload without content falls
    // back to the preview. The sort order is read under the write lock the accept already holds,
    // so another handle cannot take the same place in between.
    auto inserted = shared::insert_block(
        db, scope,
        {.id = id,
         .page_id = page_id,
         .kind = allowed_kind(proposal_quality::payload_text(p, "kind").value_or("text")),
         .content = proposal_quality::payload_text(p, "content").value_or(p.after_preview),
         .semantic_json = semantic,
         .ai_context_json = context,
         .sort_order = shared::next_sort_order(db, scope, page_id),
         .user_owned = false,
         .created_by = "ai_proposal"});
    if (!inserted) return std::unexpected(inserted.error());
    // No row written means the page was not found in this scope; stopping here keeps source rows
    // from being written for a block that does not exist.
    if (*inserted == 0)
        return std::unexpected(Error(fmt::format("Note page not found: {}", page_id), ErrorKind::NotFound));
    for (const auto& ref : proposal_quality::proposal_source_refs(p)) {
        auto source = db.execute(
            "INSERT INTO note_sources (id, block_id, source_type, source_id, quote, speaker, timestamp_seconds, "
            "segment_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            {new_uuid_v4(), id, ref.source_type, ref.source_id, ref.quote, ref.speaker, ref.timestamp_seconds,
             ref.segment_seq});
        if (!source) return std::unexpected(source.error());
    }
    return id;
}

// Everything an accept writes, in one transaction: the block, the status, the page's time,
// the index record and the activity rows.
Result<Json> proposals_accept(db::Database& db, std::string_view proposal_id) {
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto found = proposals_find(db, *scope, proposal_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(Error("proposal not found", ErrorKind::NotFound));
    const NoteProposal& p = **found;
    // A repeated accept is an answer, not an error: the second call gets changed false with status
    // "accepted", and no second block is added.
    if (p.status != "pending") return Json{{"changed", false}, {"status", p.status}};

    // The page named in the payload wins over target_page_id; the column is used only when the
    // payload names none.
    auto payload_page = proposal_quality::payload_text(p, "page_id");
    if (!payload_page && !p.target_page_id)
        return std::unexpected(Error("proposal missing target page", ErrorKind::InvalidArgument));
    const std::string page_id = payload_page ? std::string(*payload_page) : *p.target_page_id;

    // Rated afresh from the stored proposal, not taken from the benchmark saved in its payload
    // when it was filed. A blocked one fails here, before anything is written.
    const auto benchmark = proposal_quality::benchmark_loaded_proposal(p);
    if (benchmark.status == QualityStatus::Blocked)
        return std::unexpected(Error(fmt::format("proposal quality benchmark BLOCKED: {}", benchmark.summary()),
                                     ErrorKind::InvalidArgument));
    if (benchmark.status == QualityStatus::NeedsMoreWork) {
        auto warned = insert_activity(db, "proposal_accepted_with_warning", p.title,
                                      fmt::format("Quality warning: {}", benchmark.summary()), page_id,
                                      std::nullopt, p.id);
        // The warning is a courtesy; the accept the user asked for goes on without it.
        if (!warned) qv::log("[notes] quality warning of proposal {} not recorded: {}", p.id, warned.error().describe());
    }

    std::string block_id;
    if (p.proposal_type == "enrich_block") {
        if (auto enriched = proposals_enrich(db, *scope, p); !enriched) return std::unexpected(enriched.error());
        // Safe to dereference, since proposals_enrich has already failed for a proposal without a
        // target block.
        block_id = *p.target_block_id;
    } else {
        auto added = proposals_add_block(db, *scope, p, page_id);
        if (!added) return std::unexpected(added.error());
        block_id = std::move(*added);
    }

    auto accepted = db.execute(
        "UPDATE note_proposals SET status = 'accepted', decided_at = datetime('now') "
        "WHERE id = ?1 AND local_scope = ?2 AND status = 'pending'",
        {p.id, *scope});
    if (!accepted) return std::unexpected(accepted.error());
    // The write lock is held since the status was read, so this only fires if that ever changes.
    if (*accepted == 0) return std::unexpected(Error("proposal not found", ErrorKind::NotFound));
    if (auto touched = shared::touch_page(db, *scope, page_id); !touched) return std::unexpected(touched.error());

    const auto kind = proposal_quality::payload_text(p, "kind").value_or("text");
    const Json metadata{{"kind", kind}, {"page_id", page_id}, {"quality_benchmark", Json(benchmark.to_json())}};
    // The index id is built from the block id, so accepting an enrichment of an already indexed
    // block replaces its row instead of adding another.
    if (auto indexed = store_index_record(db, "note_block", block_id,
                                          proposal_quality::payload_text(p, "content").value_or(p.after_preview),
                                          metadata);
        !indexed)
        return std::unexpected(indexed.error());
    // Unlike the quality warning above, a failure to record this row fails the accept.
    if (auto logged = insert_activity(db, "proposal_accepted", p.title, "User accepted the AI proposal.", page_id,
                                      block_id, p.id);
        !logged)
        return std::unexpected(logged.error());
    return Json{{"block_id", block_id}, {"changed", true}, {"page_id", page_id}, {"status", "accepted"}};
}

}  // namespace

// True when a proposal was filed, false when an equal one already stood; neither is an error.
Result<bool> insert_proposal(db::Database& db, std::string_view page_id, std::string_view title,
                             std::string_view rationale, const Classification& classification,
                             std::string_view content, const std::vector<SourceRef>& source_refs) {
    // The rating does not decide whether the proposal is filed. It is only recorded in the
    // payload; load_proposals and proposals_accept rate the stored proposal again.
    const auto benchmark = proposal_quality::benchmark_note_material(
        classification.kind, title, rationale, content, classification.confidence, source_refs);
    // This is what proposals_accept works from: page_id, kind and content are read as text, while
    // semantic and ai_context are copied whole into the block's JSON columns.
    const Json payload{
        {"page_id", page_id},
        {"kind", classification.kind},
        {"content", content},
        {"semantic",
         {{"topics", classification.topics},
          {"confidence", classification.confidence},
          {"classification_rationale", classification.rationale}}},
        {"ai_context",
         {{"origin", kIngestOrigin},
          {"review_policy", kReviewPolicy},
          {"why_it_matters", rationale},
          {"quality_benchmark", Json(benchmark.to_json())}}}};
    const auto refs = dump_json(nlohmann::ordered_json(source_refs));
    // The inbox is named whatever the page: the text is what the review list has always shown.
    const auto diff = fmt::format("Add a {} block to Notes Inbox.", classification.kind);

    auto guard = db.lock();
    return db.transaction(
        [&]() -> Result<bool> {
            auto scope = db.current_local_scope();
            if (!scope) return std::unexpected(scope.error());
            // Title and text decide, not the page: the same material for another page counts as a
            // duplicate. A rejected proposal does not count, so the same material can be filed
            // again. The immediate transaction takes the write lock before this check, so two
            // handles cannot both find nothing and both insert.
            auto duplicate = db.query_one(
                "SELECT 1 FROM note_proposals WHERE local_scope = ?1 AND title = ?2 AND after_preview = ?3 "
                "AND status IN ('pending', 'accepted') LIMIT 1",
                {*scope, title, content}, [](const db::Statement&) { return true; });
            if (!duplicate) return std::unexpected(duplicate.error());
            if (*duplicate) return false;
            const std::string id = new_uuid_v4();
            // Status and creation time are not listed, so the table's defaults supply them.
            auto inserted = db.execute(
                "INSERT INTO note_proposals (id, proposal_type, risk, target_page_id, title, rationale, confidence, "
                "after_preview, user_visible_diff, block_payload_json, source_refs_json, local_scope) "
                "VALUES (?1, 'add_block', 'low', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                {id, page_id, title, rationale, classification.confidence, content, diff, dump_json(payload), refs,
                 *scope});
            if (!inserted) return std::unexpected(inserted.error());
            if (auto logged = insert_activity(db, "proposal_created", title, rationale, page_id, std::nullopt, id);
                !logged)
                return std::unexpected(logged.error());
            return true;
        },
        db::TxMode::Immediate);
}

Result<std::vector<NoteProposal>> load_proposals(db::Database& db, const std::optional<std::string>& status,
                                                 std::int64_t limit) {
    // rowid breaks ties among proposals filed in the same second, newest first.
    static const std::string all_sql = fmt::format(
        "SELECT {} FROM note_proposals WHERE local_scope = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2",
        kProposalColumns);
    static const std::string status_sql =
        fmt::format("SELECT {} FROM note_proposals WHERE local_scope = ?1 AND status = ?2 "
                    "ORDER BY created_at DESC, rowid DESC LIMIT ?3",
                    kProposalColumns);
    // Held across both the scope read and the list, so they run as one group on this handle.
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto list = status ? read_list(db, status_sql, {*scope, *status, limit}, row_proposal)
                       : read_list(db, all_sql, {*scope, limit}, row_proposal);
    // Only the pending list is filtered by quality; other statuses, and a call with no status,
    // return every row read. An empty optional compares unequal to "pending".
    if (!list || status != "pending") return list;
    // Runs after LIMIT, so the result can be shorter than asked: with a limit of 60 and 45 ready
    // among the rows read, 45 come back, even if older ready ones exist.
    std::erase_if(*list, [](const NoteProposal& p) {
        return proposal_quality::benchmark_loaded_proposal(p).status != QualityStatus::Ready;
    });
    return list;
}

Result<nlohmann::json> accept_note_proposal_data(db::Database& db, std::string_view proposal_id) {
    auto guard = db.lock();
    // The status check and all the writes share one immediate transaction, so two handles
    // accepting the same proposal cannot both find it pending.
    return db.transaction([&] { return proposals_accept(db, proposal_id); }, db::TxMode::Immediate);
}

Result<nlohmann::json> reject_note_proposal_data(db::Database& db, std::string_view proposal_id) {
    auto guard = db.lock();
    return db.transaction(
        [&]() -> Result<Json> {
            auto scope = db.current_local_scope();
            if (!scope) return std::unexpected(scope.error());
            // The row count stands in for a lookup: the proposal is never loaded, so zero rows is
            // how an unknown id or one of another scope shows itself.
            auto rejected = db.execute(
                "UPDATE note_proposals SET status = 'rejected', decided_at = datetime('now') "
                "WHERE id = ?1 AND local_scope = ?2",
                {proposal_id, *scope});
            if (!rejected) return std::unexpected(rejected.error());
            // An id of no proposal of this scope rejected nothing: it must not say it did.
            if (*rejected == 0) return std::unexpected(Error("proposal not found", ErrorKind::NotFound));
            // With the proposal not loaded, its title and page are not at hand; the row carries a
            // fixed title and links only the proposal id.
            if (auto logged = insert_activity(db, "proposal_rejected", "AI note proposal rejected",
                                              "User rejected the proposal.", std::nullopt, std::nullopt, proposal_id);
                !logged)
                return std::unexpected(logged.error());
            return Json{{"changed", true}, {"status", "rejected"}};
        },
        db::TxMode::Immediate);
}

}  // namespace qv::notes::store
