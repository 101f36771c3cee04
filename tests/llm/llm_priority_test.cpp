/*
 * Checks which kinds of LLM work may run while others are busy. The tests set the shared counters
 * and deadlines directly, or enter lanes through guards, and then ask the blocking functions what
 * they allow. The fixture supplies now() and advance_ms(), so hold times are tested to the
 * millisecond without waiting. A lane is busy while its request counter is above zero or its
 * deadline lies ahead, and user work outranks live work, which outranks transcription pressure.
 * Expected values such as a first epoch of 1 require that each test starts from cleared state.
 */
#include "llm/llm_priority.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/lane_fixture.h"
#include "support/log_capture.h"

namespace qv::llm {
namespace {

using namespace llm_priority;
using test::LaneTest;

// What every blocking test says about one lane state.
struct LaneStateCase {
    const char* name;
    // Gets the current time so that deadlines can be set relative to it, such as n + 1 for one
    // that has a single millisecond left.
    std::function<void(std::uint64_t now)> set;
    bool background;
    const char* reason;
    // Kept apart from reason because the two can differ: pressure gives a reason only for
    // background work, and a research pause only for research.
    const char* research_reason;
    bool diarization_yields;
    bool live_blocked;
    bool notes_blocked;
};

class LaneState : public LaneTest, public ::testing::WithParamInterface<LaneStateCase> {};

// current_lane_blocked takes no argument and reads CURRENT_LLM_LANE, so the lane is swapped in for
// one call and then put back. It is assigned directly, not through enter_lane, because a guard
// would raise the counters and alter the state being tested. Without the restore, later code would
// be judged as the wrong lane.
bool blocked_on(LlmLane lane) {
    LlmLane saved = CURRENT_LLM_LANE;
    CURRENT_LLM_LANE = lane;
    bool b = current_lane_blocked();
    CURRENT_LLM_LANE = saved;
    return b;
}

TEST_P(LaneState, BlockingTestsAndReasons) {
    const auto& c = GetParam();
    c.set(now());
    EXPECT_EQ(background_blocked(), c.background);
    // The general test, asked from the Background lane, must agree with background_blocked().
    EXPECT_EQ(blocked_on(LlmLane::Background), c.background);
    EXPECT_EQ(blocked_reason(), c.reason);
    EXPECT_EQ(research_blocked_reason(), c.research_reason);
    EXPECT_EQ(diarization_should_yield(), c.diarization_yields);
    EXPECT_EQ(blocked_on(LlmLane::Live), c.live_blocked);
    EXPECT_EQ(blocked_on(LlmLane::Notes), c.notes_blocked);
    EXPECT_FALSE(blocked_on(LlmLane::User)) << "the User lane is never blocked";
}

// A deadline blocks only while it is greater than now: n + 1 blocks, n does not. Live work holds
// back background work but neither other live work, notes nor diarization.
INSTANTIATE_TEST_SUITE_P(
    Lanes, LaneState,
    ::testing::Values(
        LaneStateCase{"idle", [](auto) {}, false, "none", "none", false, false, false},
        LaneStateCase{"user_request", [](auto) { ACTIVE_USER_REQUESTS = 1; },
                      true, "user_priority_active", "user_priority_active", true, true, true},
        LaneStateCase{"user_deadline_one_ms_ahead", [](auto n) { USER_PRIORITY_UNTIL_MS = n + 1; },
                      true, "user_priority_active", "user_priority_active", true, true, true},
        LaneStateCase{"user_deadline_equal_to_now_is_over", [](auto n) { USER_PRIORITY_UNTIL_MS = n; },
                      false, "none", "none", false, false, false},
        LaneStateCase{"live_request", [](auto) { ACTIVE_LIVE_REQUESTS = 1; },
                      true, "live_priority_active", "live_priority_active", false, false, false},
        LaneStateCase{"live_deadline", [](auto n) { LIVE_PRIORITY_UNTIL_MS = n + 5; },
                      true, "live_priority_active", "live_priority_active", false, false, false},
        LaneStateCase{"transcription_pressure",
                      [](auto n) {
                          // Pressure counts only during a recording, so the flag is needed as well
                          // as the deadline. It stops the Live lane and background work, but not
                          // Notes.
                          RECORDING_ACTIVE = true;
                          TRANSCRIPTION_PRESSURE_UNTIL_MS = n + 5;
                      },
                      true, "transcription_pressure_active", "none", true, true, false},
        LaneStateCase{"transcription_critical",
                      [](auto n) {
                          // The critical deadline is set alone here and stops Notes only.
                          // Background work and the Live lane go on, because they look at the
                          // pressure deadline.
                          RECORDING_ACTIVE = true;
                          TRANSCRIPTION_CRITICAL_UNTIL_MS = n + 5;
                      },
                      false, "none", "none", false, false, true},
        // The meeting has ended: the lag of its live transcript holds nothing back.
        LaneStateCase{"transcription_lag_after_the_recording",
                      [](auto n) {
                          TRANSCRIPTION_PRESSURE_UNTIL_MS = n + 5;
                          TRANSCRIPTION_CRITICAL_UNTIL_MS = n + 5;
                      },
                      false, "none", "none", false, false, false},
        LaneStateCase{"notes_request", [](auto) { ACTIVE_NOTES_REQUESTS = 1; },
                      false, "none", "none", true, false, false},
        LaneStateCase{"notes_deadline", [](auto n) { LLM_GENERATION_UNTIL_MS = n + 5; },
                      false, "none", "none", true, false, false},
        LaneStateCase{"research_paused", [](auto n) { BACKGROUND_RESEARCH_PAUSED_UNTIL_MS = n + 5; },
                      false, "none", "meeting_focus_active", false, false, false},
        LaneStateCase{"user_outranks_live_and_pressure",
                      [](auto n) {
                          // Three causes hold at once and only the strongest is reported, the
                          // user's.
                          RECORDING_ACTIVE = true;
                          ACTIVE_LIVE_REQUESTS = 1;
                          TRANSCRIPTION_PRESSURE_UNTIL_MS = n + 5;
                          USER_PRIORITY_UNTIL_MS = n + 5;
                      },
                      true, "user_priority_active", "user_priority_active", true, true, true},
        LaneStateCase{"live_outranks_pressure",
                      [](auto n) {
                          // The reason names live priority, yet pressure still has its own effect:
                          // diarization yields and the Live lane is blocked, which live priority
                          // alone would not do.
                          RECORDING_ACTIVE = true;
                          LIVE_PRIORITY_UNTIL_MS = n + 5;
                          TRANSCRIPTION_PRESSURE_UNTIL_MS = n + 5;
                      },
                      true, "live_priority_active", "live_priority_active", true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A lane stays busy for its hold time after its last guard drops, and not a millisecond more.
struct HoldCase {
    const char* name;
    LlmLane lane;
    // The table gives plain numbers and not the program's constants, so changing a hold time by
    // accident makes a test fail.
    std::uint64_t hold_ms;
    // The question that shows whether this lane is busy. It differs by lane, since not every lane
    // blocks the same work.
    std::function<bool()> busy;
};

class LaneHold : public LaneTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(LaneHold, BusyForTheHoldTimeAfterTheLastGuardDrops) {
    const auto& c = GetParam();
    {
        // Dropping the guard at the end of this block starts the hold time. After 60 seconds a
        // deadline counted from entry would be long over, so the checks below pass only if it is
        // counted from the drop.
        auto guard = enter_lane(c.lane, "test");
        advance_ms(60'000);   // longer than any hold: only the guard keeps the lane busy
        EXPECT_TRUE(c.busy());
    }
    EXPECT_TRUE(c.busy());
    // Stops one millisecond short. For the Live lane that is 7999 of 8000, so it is still busy;
    // the next step makes the deadline equal to now and frees it. The cast gives a signed value
    // before 1 is taken away.
    advance_ms(static_cast<long long>(c.hold_ms) - 1);
    EXPECT_TRUE(c.busy());
    advance_ms(1);
    EXPECT_FALSE(c.busy()) << "a deadline equal to now is over";
}

// Notes do not block background work, so their hold of 250 ms is observed through diarization
// instead.
INSTANTIATE_TEST_SUITE_P(Lanes, LaneHold,
                         ::testing::Values(HoldCase{"live_blocks_background", LlmLane::Live, 8000, background_blocked},
                                           HoldCase{"notes_makes_diarization_yield", LlmLane::Notes, 250,
                                                    diarization_should_yield},
                                           HoldCase{"user_blocks_background", LlmLane::User, 10000,
                                                    background_blocked}),
                         [](const auto& info) { return std::string(info.param.name); });

// The guards sit in optionals so that the first can end before the second. As plain locals they
// would be destroyed in reverse order.
TEST_F(LaneTest, OverlappingUserRequestsReArmTheDeadlineOnlyWhenTheLastEnds) {
    auto first = std::make_optional(enter_lane(LlmLane::User, "chat_general"));
    auto second = std::make_optional(enter_lane(LlmLane::User, "rewrite_text"));
    first.reset();
    EXPECT_EQ(ACTIVE_USER_REQUESTS.load(), 1u);
    // 20 seconds is twice the user hold, so no deadline set when the first request ended could
    // still be ahead. Only the counter, now 1, keeps the lane busy.
    advance_ms(20'000);
    EXPECT_TRUE(background_blocked()) << "the second request still holds the lane";
    second.reset();
    // The last guard takes the counter to 0, and the deadline is then counted from this moment.
    EXPECT_EQ(USER_PRIORITY_UNTIL_MS.load(), now() + kUserHoldMs);
}

TEST_F(LaneTest, GuardSetsAndRestoresTheThreadLane) {
    test::LogCapture logs(true);
    {
        auto user = enter_lane(LlmLane::User, "chat_general");
        EXPECT_EQ(CURRENT_LLM_LANE, LlmLane::User);
        {
            // The refused entry returns no guard and must leave the lane as it was. The check
            // after this block would fail if the attempt had switched it to Notes.
            auto notes = enter_notes_lane("meeting_notes");
            ASSERT_FALSE(notes) << "user priority defers notes";
        }
        EXPECT_EQ(CURRENT_LLM_LANE, LlmLane::User);
    }
    // Background is the lane in force when no guard is held.
    EXPECT_EQ(CURRENT_LLM_LANE, LlmLane::Background);
    EXPECT_TRUE(logs.contains("[llm-priority] entered User lane reason=chat_general"));
    EXPECT_TRUE(logs.contains("[llm-priority] notes lane deferring to user priority reason=meeting_notes"));
}

struct GatedCase {
    const char* name;
    std::function<void(std::uint64_t now)> set;
    bool live_admitted;
    bool notes_admitted;
    // The complete log of both attempts in order, Live first and then Notes.
    std::vector<std::string> log_lines;
};

class GatedEntry : public LaneTest, public ::testing::WithParamInterface<GatedCase> {};

TEST_P(GatedEntry, AdmitsOrRefusesWithItsLogLine) {
    const auto& c = GetParam();
    c.set(now());
    test::LogCapture logs(true);
    // Some cases set a counter to 1 themselves, so admission is measured as a change from these
    // values and not as a fixed count.
    std::uint32_t live_before = ACTIVE_LIVE_REQUESTS, notes_before = ACTIVE_NOTES_REQUESTS;
    {
        // The block drops the live guard before Notes is tried. What remains is its hold time,
        // which does not refuse Notes.
        auto live = enter_live_lane("live_answer");
        EXPECT_EQ(live.has_value(), c.live_admitted);
        EXPECT_EQ(ACTIVE_LIVE_REQUESTS.load(), live_before + (c.live_admitted ? 1 : 0));
    }
    {
        auto notes = enter_notes_lane("live_notes");
        EXPECT_EQ(notes.has_value(), c.notes_admitted);
        EXPECT_EQ(ACTIVE_NOTES_REQUESTS.load(), notes_before + (c.notes_admitted ? 1 : 0));
    }
    // An exact match after both guards are gone, so leaving a lane must not log a line.
    EXPECT_EQ(logs.lines(), c.log_lines);
}

// Pressure and critical lag act in opposite ways: pressure refuses Live and admits Notes, critical
// lag admits Live and refuses Notes. User priority refuses both.
INSTANTIATE_TEST_SUITE_P(
    Lanes, GatedEntry,
    ::testing::Values(
        GatedCase{"idle", [](auto) {}, true, true,
                  {"[llm-priority] entered Live lane reason=live_answer",
                   "[llm-priority] entered Notes lane reason=live_notes"}},
        GatedCase{"live_does_not_block_live_nor_notes_notes", [](auto) {
                      // Counters at 1 stand for requests already running in both lanes. A second
                      // one is still admitted, so neither lane is limited to one request.
                      ACTIVE_LIVE_REQUESTS = 1;
                      ACTIVE_NOTES_REQUESTS = 1;
                  },
                  true, true,
                  {"[llm-priority] entered Live lane reason=live_answer",
                   "[llm-priority] entered Notes lane reason=live_notes"}},
        GatedCase{"user_request", [](auto) { ACTIVE_USER_REQUESTS = 1; }, false, false,
                  {"[llm-priority] live lane blocked by user priority reason=live_answer",
                   "[llm-priority] notes lane deferring to user priority reason=live_notes"}},
        GatedCase{"transcription_pressure",
                  [](auto n) {
                      RECORDING_ACTIVE = true;
                      TRANSCRIPTION_PRESSURE_UNTIL_MS = n + 1;
                  },
                  false, true,
                  {"[llm-priority] live lane blocked by transcription pressure reason=live_answer",
                   "[llm-priority] entered Notes lane reason=live_notes"}},
        GatedCase{"transcription_critical",
                  [](auto n) {
                      RECORDING_ACTIVE = true;
                      TRANSCRIPTION_CRITICAL_UNTIL_MS = n + 1;
                  },
                  true, false,
                  {"[llm-priority] entered Live lane reason=live_answer",
                   "[llm-priority] notes lane deferring — transcript critically behind reason=live_notes"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A granted request raises the epoch from 0 to 1, returns the new value and sets the live
// deadline, but leaves the request counter alone. A refused one returns nothing and changes no
// epoch.
TEST_F(LaneTest, RequestLivePriorityClaimsTheModelUnlessUserOrPressureHolds) {
    test::LogCapture logs(true);
    auto epoch = request_live_priority("live_card");
    ASSERT_TRUE(epoch);
    EXPECT_EQ(*epoch, 1u);
    EXPECT_EQ(INTERACTIVE_PRIORITY_EPOCH.load(), 1u);
    EXPECT_EQ(LIVE_PRIORITY_UNTIL_MS.load(), now() + kLiveHoldMs);
    EXPECT_EQ(ACTIVE_LIVE_REQUESTS.load(), 0u) << "no lane is entered";
    EXPECT_TRUE(logs.lines().empty()) << "nothing in flight: no cancel line";

    RECORDING_ACTIVE = true;
    TRANSCRIPTION_PRESSURE_UNTIL_MS = now() + 1;
    EXPECT_FALSE(request_live_priority("live_card"));
    // Pressure is still active here, yet the second message names the user, so user priority is
    // tested first.
    USER_PRIORITY_UNTIL_MS = now() + 1;
    EXPECT_FALSE(request_live_priority("live_card"));
    EXPECT_EQ(INTERACTIVE_PRIORITY_EPOCH.load(), 1u);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "[llm-priority] live priority skipped because transcription is behind live reason=live_card",
                                "[llm-priority] live priority skipped because user priority is active reason=live_card"}));
}

TEST_F(LaneTest, MarkNotesRunStampsNow) {
    // Moves the clock on first, so a stamp taken from the starting time would not pass.
    advance_ms(1234);
    mark_notes_run();
    EXPECT_EQ(LAST_NOTES_RUN_MS.load(), now());
}

// Uses no fixture, so now_ms() reads the real clock. The reading must fall between two others
// taken around it; equality is allowed because all three may lie within the same millisecond.
TEST(LaneClock, NowIsWallClockMilliseconds) {
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    auto n = now_ms();
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(n, static_cast<std::uint64_t>(before));
    EXPECT_LE(n, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace qv::llm
