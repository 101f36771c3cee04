// A whole work pass against the real llama-server on the generated tiny GGUF. Its random weights
// write noise, so the check is on the road the real replies take: the pass ends with a
// reviewable proposal (at worst the status one) and frees its page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "llm/shared_engine.h"
#include "llm/tiny_llama.h"
#include "notes/qel_pass.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::notes::qel_loop {
namespace qel_pass_llama_test {

TEST(WorkPassLlamaTest, ASmallPageEndsWithAProposalAndIsFreedAgain) {
    test::TempDir dir{"qel-pass-llama"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs{true};
    test::reset_lanes();
    llm::SharedLlmEngine engine;
    // The 8k window holds the controller's decision prompt, so the loop itself meets the real server.
    // Replies that end early: on the model whose replies run to their limits the pass's calls were
    // thousands of tokens, minutes beside other work.
    ASSERT_TRUE(test::load_tiny_llama(engine, logs, test::tiny_gguf_model_hd32_8k_ends()));
    auto db = db::Database::open(dir.path());
    ASSERT_TRUE(db) << db.error().describe();

    const std::string document =
        R"({"root":{"type":"root","children":[)"
        R"({"type":"heading","tag":"h2","children":[{"type":"text","text":"Launch plan"}]},)"
        R"({"type":"paragraph","children":[{"type":"text","text":"Alpha ships in March after the legal review."}]}]}})";
    auto built = build_note_qel_proposal_with_work(engine, *db, "p1", std::nullopt, document,
                                                   "Add the owners of the alpha launch");
    ASSERT_TRUE(built) << built.error().describe();
    EXPECT_EQ(built->payload["format"], "lexical-fragment-v1");
    EXPECT_FALSE(built->title.empty());
    EXPECT_FALSE(page_is_active("p1"));
    test::reset_lanes();
}

}  // namespace qel_pass_llama_test
}  // namespace qv::notes::qel_loop
