// The fast answer, the live chat, the general chat, the live cards pass and knowledge extraction
// against the real llama-server on the generated tiny model. Its random weights write noise, so
// the checks are on shape: a card, a list, a reply or a report comes back and every lane taken
// is given back.
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "live_meeting_fixture.h"
#include "llm/llm_priority.h"
#include "llm/tiny_llama.h"
#include "meeting/card_state.h"

namespace qv::commands {
namespace {

using nlohmann::json;
namespace lanes = llm::llm_priority;

// Adds two rows to the session made by the base SetUp and loads the tiny model, so each test calls
// its command on a meeting that already has a transcript. A failed ASSERT in the base SetUp only
// returns from that function, so HasFatalFailure() is what keeps this one from going on with a
// half-built state.
struct LlamaLiveMeetingTest : test::LiveMeetingTest {
    void SetUp() override {
        LiveMeetingTest::SetUp();
        if (HasFatalFailure()) return;
        add_row(sid, 1, "Lee", "We have looked at three vendors so far.", 0.0, 4.0);
        add_row(sid, 2, "Dana", "What is your pricing model?", 4.5, 8.0);
        // Loaded through the host's handle, then asked of the handle in state: a test runs only
        // once both see a ready engine.
        ASSERT_TRUE(test::load_tiny_llama(host().engine, logs, test::tiny_gguf_model_hd32_8k()));
        ASSERT_TRUE(state->llm_engine.is_ready());
    }
};

TEST_F(LlamaLiveMeetingTest, TheFastAnswerStoresACardOnTheLiveLane) {
    const json ids = call_json("process_transcript_for_fast_answer",
                               args({{"sessionId", sid},
                                     {"recentText", "Lee: We have looked at three vendors so far.\n"
                                                    "Dana: What is your pricing model?"}}));
    ASSERT_TRUE(ids.is_array()) << ids;
    EXPECT_TRUE(logs.contains("[llm-priority] entered Live lane reason=fast_live_answer")) << join(logs.lines(), "\n");
    // An empty list is accepted below, so this log check is what tells a failed model call from
    // noise that gave no card.
    EXPECT_FALSE(logs.contains("[fast-answer] LLM call failed")) << join(logs.lines(), "\n");
    // The call has returned by now, so a count above zero would be a lane that was taken and never
    // given back.
    EXPECT_EQ(lanes::ACTIVE_LIVE_REQUESTS.load(), 0u) << "the Live lane was released";
    // Noise that is only white space gives no card; anything else is one.
    ASSERT_LE(ids.size(), 1u);
    if (ids.empty()) return;
    const json cards = call_json("get_active_cards", args({{"sessionId", sid}}));
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]["id"], ids[0]);
    EXPECT_EQ(cards[0]["type"], "suggest");
    // Row 2 is Dana's question, the last row SetUp added; Lee's statement is row 1.
    EXPECT_EQ(cards[0]["segment_seq"], 2);
}

TEST_F(LlamaLiveMeetingTest, TheLiveChatAnswersOnTheUserLane) {
    const json reply = call_json("chat_live", args({{"sessionId", sid}, {"message", "How should I answer on pricing?"}}));
    EXPECT_TRUE(reply.is_string()) << reply;
    EXPECT_TRUE(logs.contains("[llm-priority] entered User lane reason=chat_live")) << join(logs.lines(), "\n");
    EXPECT_EQ(lanes::ACTIVE_USER_REQUESTS.load(), 0u) << "the User lane was released";
}

TEST_F(LlamaLiveMeetingTest, TheGeneralChatAnswersAString) {
    // Takes no sessionId, unlike chat_live, and starts from an empty history.
    const json reply = call_json("chat_general", args({{"message", "What did Dana ask?"}, {"history", ""}}));
    EXPECT_TRUE(reply.is_string()) << reply;
    EXPECT_TRUE(logs.contains("[llm-priority] entered User lane reason=chat_general")) << join(logs.lines(), "\n");
    EXPECT_EQ(lanes::ACTIVE_USER_REQUESTS.load(), 0u);
}

TEST_F(LlamaLiveMeetingTest, TheStreamedChatEndsWithChatDone) {
    const json reply = call_json("chat_general_stream", args({{"message", "What did Dana ask?"}, {"history", ""}}));
    ASSERT_TRUE(reply.is_string()) << reply;
    auto done = page_events("chat:done");
    // Exactly one closing event, and its full_text equals the command's own reply, so a page may
    // take the answer from either.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["full_text"], reply);
    EXPECT_EQ(lanes::ACTIVE_USER_REQUESTS.load(), 0u);
}

TEST_F(LlamaLiveMeetingTest, TheCardsPassAnswersAListAndReleasesTheLiveLane) {
    // The pipeline state outlives a test, so what an earlier pass left could change this one.
    meeting::reset_card_pipeline_state();
    const json ids = call_json("process_transcript_for_cards",
                               args({{"sessionId", sid},
                                     {"recentText", "Lee: We have looked at three vendors so far.\n"
                                                    "Dana: What is your pricing model?"},
                                     {"speakers", json::array({"Lee", "Dana"})}}));
    EXPECT_TRUE(ids.is_array()) << ids;
    EXPECT_TRUE(logs.contains("[llm-priority] entered Live lane reason=live_coaching")) << join(logs.lines(), "\n");
    EXPECT_TRUE(logs.lines_starting("[cards] Coaching LLM call FAILED").empty()) << join(logs.lines(), "\n");
    EXPECT_EQ(lanes::ACTIVE_LIVE_REQUESTS.load(), 0u) << "the Live lane was released";
    // Leaves nothing of this pass to the next test. The checks above are EXPECTs, which do not
    // return, so a failed one still gets here.
    meeting::reset_card_pipeline_state();
}

TEST_F(LlamaLiveMeetingTest, KnowledgeExtractionReportsCompleteOrSkipped) {
    const json report = call_json("extract_meeting_knowledge_now", args({{"sessionId", sid}}));
    ASSERT_TRUE(report.is_object()) << report;
    const std::string status = report.value("status", "");
    // Random weights may lead to either result. A report without a status reads as the empty
    // string and fails both comparisons.
    EXPECT_TRUE(status == "complete" || status == "skipped") << report;
    if (status == "complete") {
        EXPECT_EQ(report["session_id"], sid);
        // Only a complete report is held to the session id and the five entries under "extracted";
        // a skipped one ends at the status check.
        EXPECT_EQ(report["extracted"].size(), 5u) << report;
    }
}

}  // namespace
}  // namespace qv::commands
