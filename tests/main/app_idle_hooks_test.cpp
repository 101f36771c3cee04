// The notes operations the program hands the idle worker: none may be left empty but the listed
// ones, and an installed one reaches the notes library on a real listener.db.
#include "main/app_idle_hooks.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "db/agent_tasks.h"
#include "db/database.h"
#include "llm/shared_engine.h"
#include "research/idle_cycle.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::main {
namespace {

// Every operation of the record by name; an operation added to the record belongs here too.
std::vector<std::pair<std::string_view, bool>> idle_hook_steps(const research::IdleNotesHooks& h) {
    return {
        {"list_due_standing_work_ids", bool(h.list_due_standing_work_ids)},
        {"queue_due_qel_work_tasks", bool(h.queue_due_qel_work_tasks)},
        {"refresh_for_idle", bool(h.refresh_for_idle)},
        {"refresh_for_standing", bool(h.refresh_for_standing)},
        {"ingest_meeting", bool(h.ingest_meeting)},
        {"create_work", bool(h.create_work)},
        {"complete_work", bool(h.complete_work)},
        {"insert_activity", bool(h.insert_activity)},
    };
}

TEST(AppIdleHooks, EveryOperationIsInstalledButTheUnbuiltOnes) {
    std::set<std::string_view> unbuilt;
    for (const auto& u : kUnbuiltIdleNotesHooks) unbuilt.insert(u.hook);
    for (const auto& [name, set] : idle_hook_steps(app_idle_notes_hooks())) {
        SCOPED_TRACE(name);
        EXPECT_NE(set, unbuilt.contains(name)) << (set ? "installed but listed as unbuilt" : "left empty");
    }
}

TEST(AppIdleHooks, AMeetingIngestJobRunsThroughTheNotesLibrary) {
    test::TempDir dir{"idle-hooks"};
    test::LogCapture logs{true};
    auto db = db::Database::open(dir.path());
    ASSERT_TRUE(db) << db.error().describe();
    research::set_idle_notes_hooks(app_idle_notes_hooks());
    auto id = db::add_agent_task(*db, {.task_type = "notes_ingest_meeting", .description = "Ingest",
                                       .context = R"({"session_id":"no-such-meeting"})"});
    ASSERT_TRUE(id);
    ASSERT_EQ(db::mark_task_in_progress(*db, *id), true);
    const auto tasks = db::get_recent_tasks(*db, 10);
    ASSERT_TRUE(tasks && tasks->size() == 1u);
    const llm::SharedLlmEngine engine;   // the ingest files what is stored; no model is asked
    const auto ran = research::dispatch_idle_job(*db, engine, research::idle_job_table(), tasks->at(0));
    research::set_idle_notes_hooks({});
    ASSERT_TRUE(ran) << ran.error().describe();
    const auto after = db::get_recent_tasks(*db, 10);
    ASSERT_TRUE(after && after->size() == 1u);
    EXPECT_EQ(after->at(0).status, "done");
    EXPECT_EQ(after->at(0).result, "Prepared 0 Notes proposal(s)");
}

}  // namespace
}  // namespace qv::main
