// Tests of the process-wide lanes start from a clean state and a hand-driven clock.
#pragma once

#include <gtest/gtest.h>

#include "core/clock.h"
#include "llm/llm_priority.h"

namespace qv::test {

// These values are process-wide, so whatever one test leaves in them would steer the next. A new
// piece of lane state needs its reset here too.
inline void reset_lanes() {
    using namespace llm::llm_priority;
    using llm::LlmLane;
    for (auto* c : {&ACTIVE_LIVE_REQUESTS, &ACTIVE_NOTES_REQUESTS, &ACTIVE_USER_REQUESTS, &ACTIVE_USER_TURNS}) c->store(0);
    for (auto* d : {&USER_PRIORITY_UNTIL_MS, &LIVE_PRIORITY_UNTIL_MS, &LLM_GENERATION_UNTIL_MS,
                    &TRANSCRIPTION_PRESSURE_UNTIL_MS, &TRANSCRIPTION_CRITICAL_UNTIL_MS,
                    &BACKGROUND_RESEARCH_PAUSED_UNTIL_MS, &INTERACTIVE_PRIORITY_EPOCH, &LAST_NOTES_RUN_MS})
        d->store(0);
    RECORDING_ACTIVE.store(false);
    CURRENT_LLM_LANE = LlmLane::Background;
}

struct LaneTest : ::testing::Test {
    ManualClock clock;
    void SetUp() override {
        reset_lanes();
        // From here the lane code reads this fixture's clock, so time moves only through
        // advance_ms().
        llm::llm_priority::set_clock(&clock);
    }
    void TearDown() override {
        // The clock is a member of the fixture, so the lanes must let go of its address before the
        // fixture is destroyed.
        llm::llm_priority::set_clock(nullptr);
        reset_lanes();
    }
    std::uint64_t now() const { return llm::llm_priority::now_ms(); }
    void advance_ms(long long ms) { clock.advance(std::chrono::milliseconds(ms)); }
};

}  // namespace qv::test
