// The research job against the real llama-server on the generated tiny model and the real web
// tools reading a loopback page server through headless Chromium. The tiny model writes noise, so
// the check is on shape: the job ends done or skipped, its ledger row final; never a crash.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/review_actions.h"
#include "agent/web_reader.h"
#include "agent/web_tools.h"
#include "db/agent_tasks.h"
#include "db/preps.h"
#include "db/state.h"
#include "db_test_support.h"
#include "llm/shared_engine.h"
#include "llm/tiny_llama.h"
#include "research/research_job.h"
#include "support/fake_llm_server.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::research {
namespace research_job_llama_test {

struct ResearchLlama : ::testing::Test {
    test::TempDir dir{"research-llama"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs{true};
    db::Database db = test::open_db(dir.path());
    llm::SharedLlmEngine engine;
    test::FakeLlmServer pages;

    void SetUp() override {
        test::reset_lanes();
        // Replies that end early: the check holds for any reply, and replies that run to their
        // token limit cost the server minutes beside other work.
        ASSERT_TRUE(test::load_tiny_llama(engine, logs, test::tiny_gguf_model_hd32_8k_ends()));
        agent::ChromiumOptions options;
        options.profile_root = dir.path();
        agent::set_web_reader(std::make_shared<agent::ChromiumReader>(options));
        // The results page links the one readable page of the same server.
        pages.set_fallback({.body = fmt::format("<body><p>Acme Corp pricing results, list price $40 per seat.</p>"
                                                "<p>{}/acme-pricing</p></body>",
                                                "https" + pages.url().substr(4)),
                            .content_type = "text/html"});
        ASSERT_TRUE(db::set_setting(db, agent::kSearchUrlSetting, pages.url() + "/search"));
        ASSERT_TRUE(db::set_setting(db, agent::kAllowPrivateHostsSetting, "on"));
        ASSERT_TRUE(db::set_setting(db, agent::kBackgroundBudgetSetting, "1"));
        ASSERT_TRUE(db::set_setting(db, agent::kSearchHostSetting, "search.invalid"));
    }
    void TearDown() override { agent::set_web_reader(nullptr); }
};

TEST_F(ResearchLlama, AJobEndsDoneOrSkippedWithItsLedgerRowFinal) {
    ASSERT_TRUE(db::create_meeting_prep(db, "p", "Acme renewal", "Dana Reyes", "pricing", "Close the renewal"));
    auto id = db::add_agent_task(db, {.task_type = "research", .description = "Research acme corp", .priority = 1,
                                      .prep_id = "p",
                                      .context = R"({"entity":"acme_corp","meeting_title":"Acme renewal"})"});
    ASSERT_TRUE(id);
    auto run = [&] {
        ASSERT_EQ(db::mark_task_in_progress(db, *id), true);
        auto tasks = db::get_recent_tasks(db, 10);
        ASSERT_TRUE(tasks);
        for (const auto& t : *tasks)
            if (t.id == *id) {
                auto ran = exec_research(db, engine, t);
                ASSERT_TRUE(ran) << ran.error().describe();
            }
    };
    run();
    // A search of the model's words waits for the user; approved, the job runs again, and the
    // page it then picks among the results waits for its own approval.
    for (int round = 0; round < 2; ++round) {
        const auto held = test::texts(db, fmt::format("SELECT id FROM agent_tasks WHERE task_type = 'user_review' AND "
                                                      "status = 'needs_approval' AND json_extract(user_action, "
                                                      "'$.task_id') = '{}'",
                                                      *id));
        if (held.empty()) break;
        if (round == 0) EXPECT_TRUE(pages.requests().empty()) << "nothing went out before the approval";
        const auto before = pages.requests().size();
        ASSERT_TRUE(agent::execute_review_action(db, held.front(), true, std::nullopt));
        EXPECT_EQ(pages.requests().size(), before) << "the approval itself sends nothing";
        run();
    }

    const auto status = test::text_of(db, fmt::format("SELECT status FROM agent_tasks WHERE id = '{}'", *id));
    EXPECT_TRUE(status == "done" || status == "skipped") << status;
    const auto ledger = test::text_of(db, fmt::format("SELECT status FROM prep_research_ledger WHERE agent_task_id = '{}'", *id));
    EXPECT_TRUE(ledger == "done" || ledger == "skipped") << ledger;
    const auto result = test::text_of(db, fmt::format("SELECT COALESCE(result, '') FROM agent_tasks WHERE id = '{}'", *id));
    EXPECT_FALSE(result.empty());
    if (result.starts_with("Skipped: ")) return;   // judged not searchable: nothing read
    bool searched = false;
    for (const auto& r : pages.requests()) searched = searched || r.target.starts_with("/search?q=");
    EXPECT_TRUE(searched) << result;
}

}  // namespace research_job_llama_test
}  // namespace qv::research
