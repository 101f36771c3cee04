/*
 * Fills the idle worker's record of operations with calls into the notes library, so that the
 * worker needs no direct tie to it. Each entry is a lambda without captures: the database, and the
 * engine where one is needed, arrive with the call, so the record holds no reference to
 * application state and may be copied or kept freely. Most entries pass their arguments and result
 * straight through; ingest_meeting and create_work adapt them.
 */
#include "main/app_idle_hooks.h"

#include <nlohmann/json.hpp>

#include "notes/ingest.h"
#include "notes/qel_work.h"
#include "notes/qel_work_pass.h"
#include "notes/qel_work_schedule.h"
#include "notes/store.h"

namespace qv::main {

research::IdleNotesHooks app_idle_notes_hooks() {
    namespace qel_work = notes::qel_work;
    research::IdleNotesHooks hooks;
    hooks.list_due_standing_work_ids = [](db::Database& db, std::size_t limit) {
        return qel_work::list_due_standing_work_ids(db, limit);
    };
    hooks.queue_due_qel_work_tasks = [](db::Database& db, std::size_t limit) {
        return qel_work::queue_due_qel_work_tasks(db, limit);
    };
    hooks.refresh_for_idle = [](db::Database& db, const llm::SharedLlmEngine& engine, std::string_view work_id) {
        return qel_work::refresh_note_qel_work_for_idle(db, engine, work_id);
    };
    hooks.refresh_for_standing = [](db::Database& db, const llm::SharedLlmEngine& engine, std::string_view work_id) {
        return qel_work::refresh_note_qel_work_for_standing(db, engine, work_id);
    };
    hooks.complete_work = [](db::Database& db, const llm::SharedLlmEngine& engine, std::string_view work_id,
                             std::string_view document_json, std::string_view request) {
        return qel_work::complete_note_qel_work_data(db, engine, work_id, document_json, request);
    };
    // The ingest takes the engine by pointer, while the hook receives a reference, so through this
    // path it is not null.
    hooks.ingest_meeting = [](db::Database& db, const llm::SharedLlmEngine& engine, std::string_view session_id) {
        return notes::ingest::run_notes_ingest_for_meeting_internal(db, &engine, session_id);
    };
    // The library returns the whole new work, but the hook promises only its id. The return type
    // is written out because the two return statements have different types.
    hooks.create_work = [](db::Database& db, std::string_view page_id, const nlohmann::json& anchor,
                           std::string_view prompt, std::string_view mode,
                           std::string_view policy) -> Result<std::string> {
        auto work = notes::qel_work::create_note_qel_work_job_data(db, page_id, anchor, prompt, mode, policy);
        if (!work) return std::unexpected(work.error());
        return std::move(work->id);
    };
    hooks.insert_activity = [](db::Database& db, std::string_view type, std::string_view title,
                               std::string_view detail, std::optional<std::string_view> page_id) {
        return notes::store::insert_activity(db, type, title, detail, page_id);
    };
    return hooks;
}

}  // namespace qv::main
