/*
 * Posts one work pass to the runtime's blocking pool and logs a failure there, since no caller is
 * left to receive it.
 */
#include "notes/qel_work_job.h"

#include "core/log.h"
#include "core/runtime.h"
#include "db/database.h"
#include "llm/shared_engine.h"

namespace qv::notes::notes_diary {

void spawn_qel_work_job(Runtime& runtime, std::filesystem::path data_dir, std::shared_ptr<llm::EngineSlot> slot,
                        std::string work_id, std::string document_json, std::string request, CompleteWork complete) {
    // The captures own their values because the task can outlive the caller's variables; the views
    // given to `complete` point into them.
    runtime.post_blocking([data_dir = std::move(data_dir), slot = std::move(slot), work_id = std::move(work_id),
                           document_json = std::move(document_json), request = std::move(request),
                           complete = std::move(complete)] {
        auto db = db::Database::open(data_dir);
        if (!db) {
            log("[notes] failed to open DB for Qel work job");
            return;
        }
        // A handle of its own: its context-window cache starts empty and is filled by this job.
        const auto engine = llm::SharedLlmEngine::from_arc(slot);
        // The engine and database live only for this call, so `complete` must not keep references
        // to them.
        if (auto done = complete(*db, engine, work_id, document_json, request); !done)
            log("[notes] Qel work job failed: {}", done.error().describe());
    });
}

}  // namespace qv::notes::notes_diary
