#include "notes/document_qel.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/log_failure.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "db/database.h"
#include "llm/shared_engine.h"
#include "meeting/grounding/quality_log.h"
#include "notes/document_store.h"
#include "notes/qel_pass.h"
#include "notes/qel_work_prompt.h"
#include "notes/store.h"

namespace qv::notes::document {
namespace {

using Json = nlohmann::json;

// The job's updates match a proposal of the scope that nobody has decided on yet.
constexpr std::string_view kStillResearching = "WHERE id = ?1 AND local_scope = ?2 AND status = 'researching'";

Status mark_inline_failed(db::Database& db, std::string_view proposal_id, std::string_view scope,
                          std::string_view error_text) {
    auto guard = db.lock();
    auto failed = db.execute(std::string("UPDATE note_proposals SET status = 'failed', rationale = ?3, "
                                         "user_visible_diff = ?4, decided_at = datetime('now') ") +
                                 std::string(kStillResearching),
                             {proposal_id, scope, kInlineFailedRationale, error_text});
    if (!failed) return std::unexpected(failed.error());
    return {};
}

}  // namespace

double inline_confidence(double quality_score) { return std::clamp(quality_score / 10.0, 0.65, 0.92); }

Result<NoteProposal> create_note_qel_proposal_job_data(db::Database& db, std::string_view page_id,
                                                       const nlohmann::json& anchor, std::string_view prompt) {
    if (auto schema = ensure_document_schema(db); !schema) return std::unexpected(schema.error());
    const auto id = new_uuid_v4();
    {
        auto guard = db.lock();
        auto scope = db.current_local_scope();
        if (!scope) return std::unexpected(scope.error());
        const Json payload = {{"kind", "text"}, {"page_id", page_id}, {"prompt", prompt}};
        auto filed = db.execute(
            "INSERT INTO note_proposals (id, proposal_type, risk, target_page_id, title, rationale, confidence, "
            "after_preview, user_visible_diff, block_payload_json, proposal_payload_json, source_refs_json, "
            "anchor_json, status, local_scope) VALUES (?1, 'document_edit', 'low', ?2, ?3, ?4, 0.0, '', ?5, ?6, '{}', "
            "'[]', ?7, 'researching', ?8)",
            {id, page_id, qel_work::kWorkingTitle, kInlineWorkingRationale, prompt, payload.dump(), anchor.dump(),
             *scope});
        if (!filed) return std::unexpected(filed.error());
    }
    return get_note_proposal_data(db, id);
}

Status complete_note_qel_proposal_data(db::Database& db, const llm::SharedLlmEngine& engine,
                                       std::string_view proposal_id, std::string_view page_id,
                                       std::string_view document_json, std::string_view prompt,
                                       const qel_work::PassSteps::Pass& pass, std::string_view typed) {
    auto scope = db.current_local_scope();
    const std::string active = scope ? *scope : "local_legacy";
    const std::optional<std::string> no_work;
    const auto asked = qel_work_prompt::request_with_typed_words(prompt, typed);
    auto built = pass ? pass(engine, db, page_id, no_work, document_json, asked)
                      : qel_loop::build_note_qel_proposal_with_work(engine, db, page_id, no_work, document_json, asked,
                                                                    {.user_words = std::string(typed)});
    if (!built) {
        if (auto marked = mark_inline_failed(db, proposal_id, active, built.error().describe()); !marked) return marked;
        return std::unexpected(built.error());
    }
    log_if_failed(meeting::grounding::record_quality_benchmark(db, "note_qel_proposal", proposal_id, proposal_id,
                                                               built->benchmark),
                  "[notes] Recording the inline proposal quality benchmark");
    const bool researched = !built->source_refs.empty();
    const Json payload = {{"content", built->markdown}, {"kind", "text"}, {"page_id", page_id}};
    {
        auto guard = db.lock();
        auto finished = db.execute(
            std::string("UPDATE note_proposals SET status = 'pending', risk = ?3, title = ?4, rationale = ?5, "
                        "confidence = ?6, after_preview = ?7, user_visible_diff = ?8, block_payload_json = ?9, "
                        "proposal_payload_json = ?10, source_refs_json = ?11 ") +
                std::string(kStillResearching),
            {proposal_id, active, researched ? "medium" : "low", built->title, built->rationale,
             inline_confidence(built->quality_score), store::truncate(built->markdown, 1200), kInlineReviewText,
             payload.dump(), Json(built->payload).dump(), built->source_refs.dump()});
        if (!finished) {
            // Never leave the page waiting on a proposal that will not change again.
            log_if_failed(mark_inline_failed(db, proposal_id, active, finished.error().describe()),
                          "[notes] Marking the inline proposal failed");
            return std::unexpected(finished.error());
        }
        if (*finished == 0) return {};   // decided by the user meanwhile
    }
    return store::insert_activity(db, "proposal_created", built->title,
                                  researched ? "Qel created a researched inline proposal."
                                             : "Qel created an inline proposal.",
                                  page_id, std::nullopt, proposal_id);
}

void spawn_qel_proposal_job(Runtime& runtime, std::filesystem::path data_dir, std::shared_ptr<llm::EngineSlot> slot,
                            std::string proposal_id, std::string page_id, std::string document_json,
                            std::string prompt, std::string typed) {
    runtime.post_blocking([data_dir = std::move(data_dir), slot = std::move(slot),
                           proposal_id = std::move(proposal_id), page_id = std::move(page_id),
                           document_json = std::move(document_json), prompt = std::move(prompt),
                           typed = std::move(typed)] {
        auto db = db::Database::open(data_dir);
        if (!db) {
            log("[notes] failed to open DB for Qel proposal job");
            return;
        }
        // A handle of its own: its context-window cache starts empty.
        const auto engine = llm::SharedLlmEngine::from_arc(slot);
        if (auto done = complete_note_qel_proposal_data(*db, engine, proposal_id, page_id, document_json, prompt, {},
                                                        typed);
            !done)
            log("[notes] Qel proposal job failed: {}", done.error().describe());
    });
}

}  // namespace qv::notes::document
