#include "research/notes_jobs.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "research/idle_jobs.h"
#include "research/idle_notes_hooks.h"

namespace qv::research {

namespace {

// The installed hooks when the member the job needs is set.
template <class Member>
Result<std::shared_ptr<const IdleNotesHooks>> notes_hooks_with(Member IdleNotesHooks::*member) {
    auto hooks = idle_notes_hooks();
    if (!hooks || !((*hooks).*member)) return fail(std::string(kNotesUnavailable), ErrorKind::Unavailable);
    return hooks;
}

// A refresh job of either kind: progress, one pass, done.
Status notes_refresh_work(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task,
                          std::function<Status(db::Database&, const llm::SharedLlmEngine&, std::string_view)>
                              IdleNotesHooks::*pass,
                          std::string_view progress, std::string_view done) {
    const std::string work_id = job_context_text(task, "work_id");
    if (work_id.empty()) return db::skip_task(db, task.id, "missing work_id");
    auto hooks = notes_hooks_with(pass);
    if (!hooks) return std::unexpected(hooks.error());
    if (auto p = db::update_task_progress(db, task.id, progress); !p) return p;
    if (auto ran = ((**hooks).*pass)(db, engine, work_id); !ran) return ran;
    return db::complete_task(db, task.id, done, 1);
}

// The ingest summary's "created" when it is an integer; 0 otherwise.
std::int32_t notes_created_count(const nlohmann::json& summary) {
    if (!summary.is_object()) return 0;
    auto it = summary.find("created");
    if (it == summary.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned())
        return static_cast<std::int32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT32_MAX));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(it->get<std::int64_t>(), INT32_MIN, INT32_MAX));
}

// The page of the scope opened (or else changed) last that has no "enhanced" activity in the
// last 24 hours. A scope that cannot be read picks nothing: another account's pages must
// never be chosen because of a failed read.
std::optional<std::string> notes_page_to_enhance(db::Database& db) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::nullopt;
    auto page = db.query_one(
        "SELECT p.id FROM note_pages p WHERE p.local_scope = ?1 AND NOT EXISTS ("
        "SELECT 1 FROM note_activity a WHERE a.page_id = p.id AND a.event_type = 'enhanced' "
        "AND a.created_at >= datetime('now', '-24 hours')) "
        "ORDER BY COALESCE(p.last_opened_at, p.updated_at) DESC LIMIT 1",
        {*scope}, [](const db::Statement& row) { return row.get<std::string>(0); });
    if (!page || !*page) return std::nullopt;
    return **page;
}

// The page's stored document, "" when it has none; the no-row error for a page outside the scope.
Result<std::string> notes_page_document(db::Database& db, std::string_view page_id) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto document =
        db.query_one("SELECT COALESCE(document_json, '') FROM note_pages WHERE id = ?1 AND local_scope = ?2",
                     {page_id, *scope}, [](const db::Statement& row) { return row.get<std::string>(0); });
    if (!document) return std::unexpected(document.error());
    if (!*document) return std::unexpected(db::query_returned_no_rows());
    return std::move(**document);
}

}  // namespace

Status exec_notes_ingest_meeting(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    const std::string session_id = job_context_text(task, "session_id");
    if (session_id.empty()) return db::skip_task(db, task.id, "missing session_id");
    auto hooks = notes_hooks_with(&IdleNotesHooks::ingest_meeting);
    if (!hooks) return std::unexpected(hooks.error());
    if (auto p = db::update_task_progress(db, task.id, "Preparing reviewable Notes proposals..."); !p) return p;
    auto summary = (*hooks)->ingest_meeting(db, engine, session_id);
    if (!summary) return std::unexpected(summary.error());
    const std::int32_t created = notes_created_count(*summary);
    return db::complete_task(db, task.id, fmt::format("Prepared {} Notes proposal(s)", created), created);
}

Status exec_notes_ai_block_refresh(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    return notes_refresh_work(db, engine, task, &IdleNotesHooks::refresh_for_idle,
                              "Refreshing living Notes Qel block...", "Refreshed living Notes Qel block");
}

Status exec_standing_refresh(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    return notes_refresh_work(db, engine, task, &IdleNotesHooks::refresh_for_standing,
                              "Standing-mode Qel refresh in progress...", "Standing-mode Qel refresh complete");
}

Status exec_enhance_note_page(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    auto hooks = idle_notes_hooks();
    if (!hooks || !hooks->create_work || !hooks->complete_work || !hooks->insert_activity)
        return fail(std::string(kNotesUnavailable), ErrorKind::Unavailable);

    std::string page_id = job_context_text(task, "page_id");
    if (trim(page_id).empty()) {
        auto picked = notes_page_to_enhance(db);
        if (!picked) return db::skip_task(db, task.id, "no eligible page (all enhanced recently)");
        page_id = std::move(*picked);
    }
    if (auto p = db::update_task_progress(db, task.id, fmt::format("Scanning page {} for enhancement opportunities",
                                                                   page_id));
        !p)
        return p;
    auto document = notes_page_document(db, page_id);
    if (!document) return std::unexpected(document.error());
    if (trim(*document).empty()) return db::skip_task(db, task.id, "page has no document content");

    const nlohmann::json anchor = {{"targetPreview", "page-level enhancement scan"}};
    auto work_id = hooks->create_work(db, page_id, anchor, kEnhancementPrompt, "once", "local_first");
    if (!work_id) return std::unexpected(work_id.error());
    if (auto pass = hooks->complete_work(db, engine, *work_id, *document, kEnhancementPrompt); !pass) return pass;
    if (auto logged = hooks->insert_activity(db, "enhanced", "Idle enhancement scan",
                                             "Looked for named-but-not-elaborated concepts", page_id);
        !logged)
        return logged;
    return db::complete_task(db, task.id, fmt::format("Enhancement scan complete (work {})", *work_id), 1);
}

}  // namespace qv::research
