// The planner and the briefing job against the real llama-server on the generated tiny model. Its
// random weights write noise, so the checks are on shape: a frame stored that reads back with
// objectives, candidates handled into ledger rows, at most the jobs asked for; a briefing job
// ended by its quality verdict with the prep's columns written; never a crash.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "db/agent_tasks.h"
#include "db/preps.h"
#include "db_test_support.h"
#include "llm/shared_engine.h"
#include "llm/tiny_llama.h"
#include "research/briefing_jobs.h"
#include "research/frame.h"
#include "research/planner.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::research {
namespace {

struct PlannerLlama : ::testing::Test {
    test::TempDir dir{"planner-llama"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs{true};
    db::Database db = test::open_db(dir.path());
    llm::SharedLlmEngine engine;

    void SetUp() override {
        test::reset_lanes();
        ASSERT_TRUE(test::load_tiny_llama(engine, logs, test::tiny_gguf_model_hd32_8k()));
    }
};

TEST_F(PlannerLlama, AFrameAndCandidatesAreStoredAndReadBack) {
    ASSERT_TRUE(db::create_meeting_prep(db, "p", "Acme renewal", "Dana Reyes", "pricing, churn", "Keep the account"));
    auto queued = plan_and_queue_prep_research(db, engine, "p", 2);
    ASSERT_TRUE(queued) << queued.error().describe();
    EXPECT_LE(*queued, 2u);

    const auto plan = test::text_of(db, "SELECT COALESCE(research_plan, '') FROM meeting_prep WHERE id = 'p'");
    auto frame = read_meeting_frame(plan);
    ASSERT_TRUE(frame) << plan;
    EXPECT_FALSE(frame->objectives.empty());
    EXPECT_EQ(frame->version, 1);
    EXPECT_GT(test::count_rows(db, "prep_research_ledger", "prep_id = 'p'"), 0);
    EXPECT_EQ(test::count_rows(db, "agent_tasks", "task_type = 'research'"), static_cast<std::int64_t>(*queued));
}

TEST_F(PlannerLlama, AGenerateNotesJobEndsWithItsQualityVerdict) {
    ASSERT_TRUE(db::create_meeting_prep(db, "p", "Acme renewal", "Dana Reyes", "pricing", "Keep the account"));
    auto id = db::add_agent_task(db, {.task_type = "generate_notes", .description = "Generate briefing", .prep_id = "p",
                                      .context = R"({"prep_id":"p"})"});
    ASSERT_TRUE(id);
    ASSERT_EQ(db::mark_task_in_progress(db, *id), true);
    auto tasks = db::get_recent_tasks(db, 10);
    ASSERT_TRUE(tasks && tasks->size() == 1);
    auto ran = exec_generate_notes(db, engine, tasks->front());
    ASSERT_TRUE(ran) << ran.error().describe();

    const auto status = test::text_of(db, "SELECT status FROM agent_tasks");
    EXPECT_TRUE(status == "done" || status == "needs_more_work" || status == "blocked") << status;
    EXPECT_FALSE(test::text_of(db, "SELECT COALESCE(result, '') FROM agent_tasks").empty());
    EXPECT_EQ(test::count_rows(db, "ai_quality_benchmarks", "owner_type = 'agent_task'"), 1);
    const auto notes = test::text_of(db, "SELECT COALESCE(generated_notes, '') FROM meeting_prep WHERE id = 'p'");
    if (notes.empty()) return;   // a blank briefing is never saved
    EXPECT_EQ(test::text_of(db, "SELECT notes_hash FROM meeting_prep WHERE id = 'p'"), fmt::format("{:x}", notes.size()));
    auto tooltips = parse_json(test::text_of(db, "SELECT tooltip_definitions FROM meeting_prep WHERE id = 'p'"));
    ASSERT_TRUE(tooltips);
    EXPECT_TRUE(tooltips->is_object());
}

}  // namespace
}  // namespace qv::research
