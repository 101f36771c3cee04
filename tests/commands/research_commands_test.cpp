// The idle worker's and the research pause's commands through the real bridge: the gates of
// run_idle_cycle and the cycle its task runs, the pause with its bounds and the cancelled
// request, and the research preference on the real listener.db.
#include "commands/research_commands.h"

#include <future>

#include "core/clock.h"
#include "db/agent_tasks.h"
#include "live_meeting_fixture.h"
#include "research/idle_notes_hooks.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
namespace priority = llm::llm_priority;

struct ResearchCommandsTest : LiveMeetingTest {
    void TearDown() override {
        research::set_idle_notes_hooks({});
        LiveMeetingTest::TearDown();
    }
    std::string add_job(std::string_view type, std::optional<std::string> context = std::nullopt) {
        auto id = db::add_agent_task(db(), {.task_type = std::string(type), .description = "a job",
                                            .context = std::move(context)});
        EXPECT_TRUE(id);
        return id.value_or("");
    }
    std::vector<std::string> idle_lines() const { return logs.lines_starting("[idle]"); }
};

TEST_F(ResearchCommandsTest, AClosedResearchGateAnswersFalseWithItsReason) {
    attach_double();
    struct Case {
        const char* reason;
        std::atomic<std::uint64_t>* deadline;
    };
    // Transcription pressure (a recording's live transcript behind) holds background work back
    // but is no research reason.
    priority::RECORDING_ACTIVE = true;
    for (auto c : {Case{"user_priority_active", &priority::USER_PRIORITY_UNTIL_MS},
                   Case{"live_priority_active", &priority::LIVE_PRIORITY_UNTIL_MS},
                   Case{"meeting_focus_active", &priority::BACKGROUND_RESEARCH_PAUSED_UNTIL_MS},
                   Case{"none", &priority::TRANSCRIPTION_PRESSURE_UNTIL_MS}}) {
        SCOPED_TRACE(c.reason);
        logs.clear();
        c.deadline->store(priority::now_ms() + 60000);
        EXPECT_EQ(call_json("run_idle_cycle"), false);
        EXPECT_EQ(idle_lines(), std::vector<std::string>{fmt::format("[idle] Skipping — {}", c.reason)});
        c.deadline->store(0);
    }
    priority::RECORDING_ACTIVE = false;
}

TEST_F(ResearchCommandsTest, NoCycleWhileRecordingOrWithoutALoadedModel) {
    const std::string job = add_job("mystery");
    EXPECT_EQ(call_json("run_idle_cycle"), false);
    EXPECT_EQ(server_searches, 0) << "the command must not start a model server";
    attach_double();
    state->is_recording.set(true);
    EXPECT_EQ(call_json("run_idle_cycle"), false);
    EXPECT_TRUE(idle_lines().empty());
    EXPECT_EQ(db::get_recent_tasks(db(), 10).value().at(0).status, "pending");
}

TEST_F(ResearchCommandsTest, ACycleThatTakesAJobTellsThePage) {
    attach_double();
    std::vector<std::string> refreshed;
    std::mutex mutex;
    research::set_idle_notes_hooks({.refresh_for_standing = [&](db::Database&, const llm::SharedLlmEngine&,
                                                                std::string_view work) -> Status {
        std::lock_guard lock(mutex);
        refreshed.emplace_back(work);
        return {};
    }});
    const std::string job = add_job("standing_refresh", R"({"work_id":"w-9"})");
    EXPECT_EQ(call_json("run_idle_cycle"), true);
    ASSERT_TRUE(wait_until([&] { return logs.contains("[idle] Cycle complete"); }));
    EXPECT_EQ(page_events("notes-updated"), std::vector<nlohmann::json>{"idle"});
    EXPECT_EQ(refreshed, std::vector<std::string>{"w-9"});
    EXPECT_EQ(db::get_recent_tasks(db(), 10).value().at(0).result, "Standing-mode Qel refresh complete");

    // Nothing left to take: the answer is still true, but the page hears nothing.
    logs.clear();
    EXPECT_EQ(call_json("run_idle_cycle"), true);
    runtime.reset();   // the task has ended
    EXPECT_FALSE(logs.contains("[idle] Cycle complete"));
}

TEST_F(ResearchCommandsTest, TheTaskChecksTheGateAgainAndReportsADatabaseItCannotOpen) {
    attach_double();
    research::IdleApp app = commands::idle_app(*state);
    priority::USER_PRIORITY_UNTIL_MS.store(priority::now_ms() + 60000);
    research::run_idle_task(app);
    EXPECT_TRUE(logs.contains("[idle] Background worker skipped — user_priority_active"));
    priority::USER_PRIORITY_UNTIL_MS.store(0);

    app.app_data_dir = dir / "no-such-folder";
    research::run_idle_task(app);
    EXPECT_EQ(logs.lines_starting("[idle] Background DB error: ").size(), 1u);
}

TEST_F(ResearchCommandsTest, APauseIsHeldWithinItsBoundsAndEndsOnResume) {
    ManualClock clock;
    priority::set_clock(&clock);
    struct Case {
        const char* args;
        std::uint64_t length;
        const char* line;
    };
    const Case cases[] = {
        {R"({"reason":"meeting_focus","ttlMs":1000})", 5000,
         "[llm-priority] paused background research for 5000ms reason=meeting_focus"},
        {R"({"ttlMs":3600000})", 1800000, "[llm-priority] paused background research for 1800000ms reason=foreground_work"},
        {R"({"reason":"meeting_focus"})", 600000,
         "[llm-priority] paused background research for 600000ms reason=meeting_focus"},
        // A shorter pause replaces a longer one.
        {R"({"ttlMs":5000,"reason":null})", 5000, "[llm-priority] paused background research for 5000ms reason=foreground_work"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(call_json("pause_background_research", c.args), nlohmann::json());
        EXPECT_EQ(priority::BACKGROUND_RESEARCH_PAUSED_UNTIL_MS.load(), priority::now_ms() + c.length);
        EXPECT_TRUE(logs.contains(c.line));
    }
    EXPECT_TRUE(priority::research_blocked());
    clock.advance(5000ms);
    EXPECT_FALSE(priority::research_blocked()) << "a pause that ends now no longer holds";

    call_json("pause_background_research", "{}");
    EXPECT_EQ(call_json("resume_background_research", "{}"), nlohmann::json());
    EXPECT_EQ(priority::BACKGROUND_RESEARCH_PAUSED_UNTIL_MS.load(), 0u);
    EXPECT_TRUE(logs.contains("[llm-priority] resumed background research reason=foreground_idle"));
    call_json("resume_background_research", R"({"reason":"left_meeting_focus"})");
    EXPECT_TRUE(logs.contains("[llm-priority] resumed background research reason=left_meeting_focus"));
}

TEST_F(ResearchCommandsTest, APauseCutsTheModelRequestInFlight) {
    attach_double();
    srv->push({.body = chat_reply("too late"), .delay = 60s});
    auto background = std::async(std::launch::async, [&] { return host().engine.simple_chat("", "Research.", 64, 0.0f); });
    ASSERT_TRUE(wait_until([] { return priority::ACTIVE_LLM_HTTP_PID.pid() != 0; }));
    const auto curl = priority::ACTIVE_LLM_HTTP_PID.pid();
    call_json("pause_background_research", R"({"reason":"meeting_focus","ttlMs":600000})");
    ASSERT_EQ(background.wait_for(5s), std::future_status::ready) << "the request was not cut off";
    EXPECT_FALSE(background.get());
    EXPECT_TRUE(logs.contains(fmt::format("[llm-priority] cancelling active LLM request pid={} reason=meeting_focus", curl)));
}

TEST_F(ResearchCommandsTest, APreferenceIsStoredAsSentAndKeepIsTheDefault) {
    EXPECT_EQ(call_json("get_research_preference", args({{"entity", "acme_corp"}})), "keep");
    for (const char* preference : {"stop", "prioritize", " Maybe later ✓ ", ""}) {
        SCOPED_TRACE(preference);
        EXPECT_EQ(call_json("set_research_preference", args({{"entity", "acme_corp"}, {"preference", preference}})),
                  nlohmann::json());
        EXPECT_EQ(call_json("get_research_preference", args({{"entity", "acme_corp"}})), preference);
    }
    EXPECT_EQ(call_json("get_research_preference", args({{"entity", "acme"}})), "keep");
    // The queue reads the same setting.
    call_json("set_research_preference", args({{"entity", "acme"}, {"preference", "stop"}}));
    const std::string job = add_job("research", R"({"entity":"acme"})");
    EXPECT_EQ(db::next_pending_task(db(), std::nullopt).value(), std::nullopt);
    EXPECT_EQ(db::get_recent_tasks(db(), 10).value().size(), 0u) << "the stopped job is skipped";
}

}  // namespace
}  // namespace qv::test
