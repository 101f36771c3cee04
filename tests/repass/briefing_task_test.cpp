// The immediate briefing task on a real listener.db: the job it queues, the idle cycle it runs
// (a stand-in here: the idle worker comes later), and when the page hears of it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "db_test_support.h"
#include "llm/shared_engine.h"
#include "repass/briefing_task.h"
#include "support/log_capture.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::repass {
namespace {

// The task built here holds raw pointers and handles into the fixture (events, engine, the seen
// list), so it must not outlive the test that made it.
struct BriefingTaskTest : ::testing::Test {
    test::TempDir dir{"briefing-task"};
    test::LogCapture logs{true};
    test::RecordedEvents events;
    llm::SharedLlmEngine engine;
    std::vector<db::AgentTask> seen;   // the job the cycle would take, per call

    // The outcome is captured by value, so the cycle returns the same result on each call whatever
    // the queue holds.
    BriefingTask task(Result<bool> outcome) {
        return {.app_data_dir = dir.path(),
                .prep_id = "prep-1",
                .slot = engine.slot(),
                .events = &events,
                .cycle = [this, outcome](db::Database& db, const llm::SharedLlmEngine&) -> Result<bool> {
                    // The lookup only peeks: the job stays pending, which the later count of
                    // pending rows depends on. The two conditions ask first whether the query
                    // worked and then whether it found a job; otherwise nothing is recorded.
                    if (auto next = db::next_pending_task(db, std::nullopt); next && *next) seen.push_back(**next);
                    return outcome;
                }};
    }
};

TEST_F(BriefingTaskTest, QueuesTheJobAndRunsOneCycle) {
    run_immediate_briefing(task(true));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].task_type, "generate_notes");
    EXPECT_EQ(seen[0].description, "Generate briefing (user requested)");
    EXPECT_EQ(seen[0].priority, 1);
    EXPECT_EQ(seen[0].prep_id, "prep-1");
    EXPECT_EQ(seen[0].status, "pending");
    // Compared as parsed JSON, so spacing in the stored text does not matter.
    EXPECT_EQ(nlohmann::json::parse(seen[0].context.value()), (nlohmann::json{{"prep_id", "prep-1"}}));
    EXPECT_TRUE(logs.contains("[notes] Immediate note generation complete for prep prep-1"));
    // The payload is JSON text, hence the quotes inside the string.
    EXPECT_EQ(events.payloads("notes-updated"), std::vector<std::string>{"\"prep-1\""});
}

TEST_F(BriefingTaskTest, OnlyACycleThatRanTellsThePage) {
    struct Case {
        const char* name;
        // Three outcomes exist: true ran, false was skipped, an error failed. The two that are not
        // true are listed here.
        Result<bool> outcome;
        std::string line;
    };
    const Case cases[] = {
        {"skipped", false, "[notes] Idle cycle skipped; the briefing for prep prep-1 stays queued"},
        {"failed", fail("model went away"), "[notes] Generation failed: model went away"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, or a line from the first case could answer for the second. The events
        // are not cleared, so the check after the loop covers both cases.
        logs.clear();
        run_immediate_briefing(task(c.outcome));
        EXPECT_TRUE(logs.contains(c.line));
        EXPECT_TRUE(logs.lines_starting("[notes] Immediate note generation complete").empty());
    }
    EXPECT_TRUE(events.payloads("notes-updated").empty());
    // Each request queued its own job, and both wait for a later cycle.
    auto db = test::open_db(dir.path());
    // Both cases share one folder, so two requests give two rows: a job still pending does not
    // absorb the next request.
    EXPECT_EQ(test::int_of(db, "SELECT COUNT(*) FROM agent_tasks WHERE task_type = 'generate_notes' "
                               "AND status = 'pending'"),
              2);
}

TEST_F(BriefingTaskTest, NoDatabaseNoJobNoCycle) {
    auto t = task(true);
    // The folder does not exist, so opening the database fails before a job can be queued.
    t.app_data_dir = dir / "missing";
    run_immediate_briefing(t);
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(logs.lines_starting("[notes] DB error: ").size(), 1u);
    EXPECT_TRUE(events.payloads("notes-updated").empty());
}

TEST_F(BriefingTaskTest, RunsOnTheBlockingPoolWithoutHoldingTheCaller) {
    // Declared inside the test, so it is destroyed before the fixture members the spawned task
    // points to.
    Runtime runtime({.task_threads = 1, .blocking_threads = 1});
    spawn_immediate_briefing(runtime, task(true));
    // The event comes from another thread, so the test polls for it instead of checking once.
    EXPECT_TRUE(test::wait_until([&] { return !events.payloads("notes-updated").empty(); }));
}

}  // namespace
}  // namespace qv::repass
