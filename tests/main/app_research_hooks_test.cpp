// The research planner the start-up installs: the meeting library's planning call reaches it.
#include "main/app_research_hooks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/preps.h"
#include "llm/shared_engine.h"
#include "research/frame.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::main {
namespace {

// Plans the same prep twice, first with the planner slot empty and then with the program's planner
// in it, so the change in outcome comes from the installation alone.
TEST(AppResearchHooks, PlanningAPrepRunsThePlanner) {
    test::TempDir dir{"research-hooks"};
    test::LogCapture logs{true};
    auto db = db::Database::open(dir.path());
    ASSERT_TRUE(db) << db.error().describe();
    ASSERT_TRUE(db::create_meeting_prep(*db, "p", "New Meeting", std::nullopt, std::nullopt, std::nullopt));
    const llm::SharedLlmEngine engine;   // not loaded: the frame is rule-built and no angle follows

    // Emptied explicitly, so the first call does not depend on what an earlier test left in the
    // slot.
    meeting::set_prep_research_planner({});
    auto before = meeting::plan_prep_research(*db, engine, "p", 5);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message(), "No research planner installed");

    meeting::set_prep_research_planner(app_prep_research_planner());
    auto planned = meeting::plan_prep_research(*db, engine, "p", 5);
    // Cleared before the result is checked, as a failing ASSERT would leave the test with the
    // planner still installed.
    meeting::set_prep_research_planner({});
    ASSERT_TRUE(planned) << planned.error().describe();
    // A count of 0 would not by itself show that the planner ran; the readable frame stored in the
    // prep's research_plan does.
    EXPECT_EQ(*planned, 0u);
    auto prep = db::get_meeting_prep(*db, "p");
    ASSERT_TRUE(prep);
    EXPECT_TRUE(research::read_meeting_frame(research::prep_string(*prep, "research_plan")));
}

}  // namespace
}  // namespace qv::main
