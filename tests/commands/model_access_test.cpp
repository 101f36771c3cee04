// The three patterns of model access: the user-priority claim against a slow request of the
// model-server double, the readiness wait that fails, and the background gate in its two forms.
#include "commands/model_access.h"

#include <future>

#include <fmt/format.h>

#include "core/clock.h"
#include "llm/engine_start.h"
#include "support/lane_fixture.h"
#include "support/fake_llm_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;
namespace priority = llm::llm_priority;

// The member order matters: home is built from dir.path(), so dir has to be declared first, and
// because members are destroyed in reverse order the directory outlives the home that points into
// it.
struct ModelAccessTest : test::LaneTest {
    test::TempDir dir{"model-access"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs{true};
    llm::LlmHost host;
    // The base set-up runs first and the test's own values go on top. INIT_IN_PROGRESS is a
    // global, so it is cleared here rather than left at whatever the test before it set.
    void SetUp() override {
        test::LaneTest::SetUp();
        llm::INIT_IN_PROGRESS = false;
        host.models.models_dir = dir / "llm-models";
        host.models.fallback_dir = std::nullopt;
    }
};

TEST_F(ModelAccessTest, ClaimCutsTheRequestInFlightAndHoldsTheUserLaneUntilReleased) {
    test::FakeLlmServer srv;
    srv.answer_probes();
    host.engine.install(llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
    ASSERT_TRUE(host.engine.is_ready());
    // The 60 s delay is far longer than the 5 s wait further down, so a future that is ready by
    // then shows that the request was ended early and not answered.
    srv.push({.body = test::chat_reply("too late"), .delay = 60s});
    auto background = std::async(std::launch::async, [&] { return host.engine.simple_chat("", "Summarise.", 64, 0.0f); });
    // The claim can only cancel a request whose curl pid is already recorded. Claiming before this
    // wait succeeds would race with the background thread and might find nothing to cut.
    ASSERT_TRUE(test::wait_until([] { return priority::ACTIVE_LLM_HTTP_PID.pid() != 0; }));
    const auto curl = priority::ACTIVE_LLM_HTTP_PID.pid();
    const auto epoch = priority::INTERACTIVE_PRIORITY_EPOCH.load();

    {
        // The claim returns a guard inside a result. The inner block exists so that the guard is
        // destroyed at its closing brace, which is the release that the last three checks look at.
        auto lane = claim_user_priority(host, "chat_general");
        ASSERT_TRUE(lane) << lane.error().message();
        EXPECT_EQ(priority::INTERACTIVE_PRIORITY_EPOCH.load(), epoch + 1);
        // This is an exact comparison, so it relies on now() standing still between the claim and
        // this line. The test moves the time itself with advance_ms.
        EXPECT_EQ(priority::USER_PRIORITY_UNTIL_MS.load(), now() + 10000);
        EXPECT_EQ(priority::ACTIVE_USER_REQUESTS.load(), 1u);
        EXPECT_EQ(priority::CURRENT_LLM_LANE, llm::LlmLane::User);

        ASSERT_EQ(background.wait_for(5s), std::future_status::ready) << "the slow request was not cut off";
        EXPECT_FALSE(background.get());
        // Signal 0 delivers nothing and only asks whether the process exists. A child that had
        // ended but was not yet reaped would still be found, so this also checks that it was
        // waited for.
        EXPECT_NE(::kill(static_cast<pid_t>(curl), 0), 0) << "its curl child still exists";
        EXPECT_TRUE(logs.contains(fmt::format("[llm-priority] cancelling active LLM request pid={} reason=chat_general", curl)));
        EXPECT_TRUE(logs.contains("[llm-priority] entered User lane reason=chat_general"));
        // Moving the clock separates the two deadlines. With a claim at time t the first is t +
        // 10000; a release at t + 3000 must push it to t + 13000. Without that renewal the check
        // after the block would find only now() + 7000.
        advance_ms(3000);
    }
    EXPECT_EQ(priority::ACTIVE_USER_REQUESTS.load(), 0u);
    EXPECT_EQ(priority::CURRENT_LLM_LANE, llm::LlmLane::Background);
    EXPECT_EQ(priority::USER_PRIORITY_UNTIL_MS.load(), now() + 10000) << "held for 10 s after the last user request";
}

// A clock that reads before the Unix epoch.
class BeforeEpochClock final : public Clock {
public:
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point system_now() const override {
        // The system clock counts from the Unix epoch, so this is a negative time of 86,400,000 ms
        // before it. Taken as zero it gives a deadline of 0 + 10000; converted straight to an
        // unsigned number it would become a huge deadline.
        return std::chrono::system_clock::time_point(-std::chrono::hours(24));
    }
};

TEST_F(ModelAccessTest, AClockBeforeTheEpochCountsAsZero) {
    BeforeEpochClock before;
    priority::set_clock(&before);
    raise_user_priority("chat_general");
    EXPECT_EQ(priority::USER_PRIORITY_UNTIL_MS.load(), 10000u);
}

TEST_F(ModelAccessTest, AFailedReadinessWaitKeepsTheDeadlineAndEntersNoLane) {
    // With no server to be found the readiness wait ends in an error. The checks below show the
    // order inside the claim: the deadline is raised before the wait, the lane is entered only
    // after it succeeds.
    host.find_server = [] { return std::optional<std::filesystem::path>(); };
    auto lane = claim_user_priority(host, "chat_general");
    ASSERT_FALSE(lane);
    EXPECT_EQ(lane.error().message(), "No AI server found");
    EXPECT_EQ(priority::USER_PRIORITY_UNTIL_MS.load(), now() + 10000);
    EXPECT_EQ(priority::ACTIVE_USER_REQUESTS.load(), 0u);
    EXPECT_EQ(priority::CURRENT_LLM_LANE, llm::LlmLane::Background);
    EXPECT_FALSE(llm::INIT_IN_PROGRESS) << "the next call may start the server";
    EXPECT_TRUE(logs.lines_starting("[llm-priority] entered").empty());
}

enum class Hold { Nothing, TranscriptionPressure, ResearchPause, UserPriority, LiveRequest };

// One row of the table: the state to set up and the reason expected from each form of the gate. An
// empty optional means that the gate lets the work through.
struct GateCase {
    const char* name;
    Hold hold;
    std::optional<std::string_view> meeting;
    std::optional<std::string_view> research;
};

class BackgroundGate : public ModelAccessTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(BackgroundGate, NamesWhatHoldsTheWorkBack) {
    const auto& c = GetParam();
    const auto ahead = now() + 5000;
    // The guard is declared outside the switch so that it lives until the end of the test. Inside
    // its case it would leave the Live lane before the gate is asked.
    std::optional<llm::LlmLaneGuard> live;
    switch (c.hold) {
        case Hold::Nothing: break;
        case Hold::TranscriptionPressure:   // a recording's live transcript behind its audio
            priority::RECORDING_ACTIVE = true;
            priority::TRANSCRIPTION_PRESSURE_UNTIL_MS = ahead;
            break;
        case Hold::ResearchPause: priority::BACKGROUND_RESEARCH_PAUSED_UNTIL_MS = ahead; break;
        case Hold::UserPriority: priority::USER_PRIORITY_UNTIL_MS = ahead; break;
        case Hold::LiveRequest: live.emplace(priority::enter_lane(llm::LlmLane::Live, "fast_answer")); break;
    }
    EXPECT_EQ(background_gate(GateForm::Meeting, "[insights]"), c.meeting);
    EXPECT_EQ(background_gate(GateForm::Research, "[idle]"), c.research);
    EXPECT_EQ(logs.lines_starting("[insights] Skipping — ").size(), c.meeting ? 1u : 0u);
    if (c.research) {
        EXPECT_TRUE(logs.contains(fmt::format("[idle] Skipping — {}", *c.research)));
    }
    // The same question with an empty tag must give the same reason, while the count of lines
    // below stays at the one written by the tagged call.
    EXPECT_EQ(background_gate(GateForm::Research, ""), c.research);
    EXPECT_EQ(logs.lines_starting("[idle] Skipping").size(), c.research ? 1u : 0u) << "no tag, no line";
}

// In the transcription_pressure row, "none" is a reason in its own right and not an absent one:
// the research form is held back and logs "[idle] Skipping — none". The research_pause row is the
// reverse, holding back research and letting meeting work through.
INSTANTIATE_TEST_SUITE_P(
    Commands, BackgroundGate,
    ::testing::Values(GateCase{"nothing", Hold::Nothing, std::nullopt, std::nullopt},
                      GateCase{"transcription_pressure", Hold::TranscriptionPressure,
                               "transcription_pressure_active", "none"},
                      GateCase{"research_pause", Hold::ResearchPause, std::nullopt, "meeting_focus_active"},
                      GateCase{"user_priority", Hold::UserPriority, "user_priority_active", "user_priority_active"},
                      GateCase{"live_request", Hold::LiveRequest, "live_priority_active", "live_priority_active"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::commands
