// Authoring a contract and measuring a draft against the real llama-server on the generated
// tiny GGUF. Its random weights write noise, so the checks are on shape: a contract or the one
// authoring error, and a fit on one of its defined paths, never a crash.
#include <gtest/gtest.h>

#include "core/text.h"
#include "core/unicode.h"
#include "llm/engine_slot.h"
#include "support/lane_fixture.h"
#include "llm/shared_engine.h"
#include "llm/tiny_llama.h"
#include "meeting/grounding/measure.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::meeting::grounding {
namespace {

struct GroundingLlamaTest : ::testing::Test {
    test::TempDir dir{"grounding-llama"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs{true};
    llm::SharedLlmEngine engine;

    void SetUp() override {
        test::reset_lanes();
        ASSERT_TRUE(test::load_tiny_llama(engine, logs));
    }
};

TEST_F(GroundingLlamaTest, AuthoringGivesAContractOrTheAuthoringError) {
    auto contract = author_target_contract(engine, "Live notes of the Acme renewal call.", ArtifactType::Brief);
    if (contract) {
        EXPECT_TRUE(!trim_unicode(contract->intent).empty() || !contract->success_criteria.empty());
    } else {
        EXPECT_EQ(contract.error().message(), "author_target_contract: model did not yield a usable contract");
        EXPECT_TRUE(logs.contains("[grounding] author pending (will retry)"));
    }
}

TEST_F(GroundingLlamaTest, MeasuringADraftEndsInAFit) {
    TargetContract contract;
    contract.intent = "Notes a latecomer can act on";
    contract.success_criteria = {"names the owner", "gives the new date"};
    MeasureInput in;
    in.request = "Meeting notes of the launch review";
    in.draft = "Launch moved from June 3 to June 17 because legal review is still open; Dana owns the checklist "
               "and sends it to Legal by Friday.";
    in.evidence = {nlohmann::json{{"quote", "legal needs one more pass"}}};
    auto fit = measure_against_target(engine, contract, in);
    EXPECT_TRUE(fit.verdict == "ready" || fit.verdict == "needs_work" || fit.verdict == "blocked") << fit.verdict;
    EXPECT_LE(fit.fit, 100u);
    if (fit.verification_status == "verified") {
        EXPECT_GE(fit.criteria.size(), contract.success_criteria.size());
    } else {
        EXPECT_EQ(fit.verification_status, "unverified");
        EXPECT_EQ(fit.summary, "The measure LLM call failed. Holding the output as 'unverified' — the user must "
                               "review before accepting.");
    }
}

}  // namespace
}  // namespace qv::meeting::grounding
