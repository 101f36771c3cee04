// The agent loop against the real llama-server on the generated tiny model (8k context, for the
// whole tool list). Its random weights write noise, so the checks are on shape: the forced
// first request comes back as a `think` call, a short run ends on one of its defined exits,
// and a pruned conversation that opens with tool results is still answered.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent_loop.h"
#include "core/text.h"
#include "db/database.h"
#include "db_test_support.h"
#include "llm/chat.h"
#include "llm/shared_engine.h"
#include "llm/tiny_llama.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::agent {
namespace {

struct AgentLlamaTest : ::testing::Test {
    test::TempDir dir{"agent-llama"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs{true};
    db::Database db = test::open_db(dir.path());
    llm::SharedLlmEngine engine;
    ToolContext ctx;

    void SetUp() override {
        test::reset_lanes();
        ASSERT_TRUE(test::load_tiny_llama(engine, logs, test::tiny_gguf_model_hd32_8k()));
    }
};

// Random weights can leave the forced reply short of a whole object (cut at the token limit); the
// loop then retries it as malformed. Either way the forced reply is never taken as the answer.
TEST_F(AgentLlamaTest, TheFirstRequestComesBackAsAThinkCall) {
    auto answer = agent_loop_v2_with_context(engine, db, std::nullopt, AgentMode::General, ctx, std::nullopt,
                                             "What do we know about Acme?", std::nullopt, 1, std::nullopt);
    ASSERT_TRUE(answer) << answer.error().describe() << "\n" << join(logs.lines(), "\n");
    EXPECT_EQ(logs.lines_starting("[agent] Iter 0: think(").size() +
                  logs.lines_starting("[agent] Iter 0: LLM output malformed").size(),
              1u)
        << join(logs.lines(), "\n");
    EXPECT_FALSE(logs.contains("[agent] Done after 1 iterations")) << join(logs.lines(), "\n");
}

TEST_F(AgentLlamaTest, AShortRunEndsWithAnAnswer) {
    auto answer = agent_loop_v2_with_context(engine, db, std::nullopt, AgentMode::General, ctx, std::nullopt,
                                             "What do we know about Acme?", "User: hi\nAssistant: hello", 2,
                                             std::nullopt);
    // The model's own answer, the trouble answer or the summary; never an error.
    ASSERT_TRUE(answer) << answer.error().describe() << "\n" << join(logs.lines(), "\n");
}

// Pruning may keep tool results whose asking assistant message was cut away; the server must
// still take such a conversation.
TEST_F(AgentLlamaTest, AConversationOpeningWithToolResultsIsAnswered) {
    std::vector<llm::ChatMessage> pruned = {llm::ChatMessage::system("You are Qel."),
                                            llm::ChatMessage::tool_result("c7", "Facts: 3, Entities: 2"),
                                            llm::ChatMessage::tool_result("c8", "[]"),
                                            llm::ChatMessage::user("Summarize.")};
    auto reply = engine.chat(pruned, std::nullopt, 32, 0.4f);
    ASSERT_TRUE(reply) << reply.error().describe();
}

}  // namespace
}  // namespace qv::agent
