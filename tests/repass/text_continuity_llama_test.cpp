// The text-continuity fix against the real llama-server on the generated tiny GGUF: the one
// request goes over the real API and is answered; the random model writes noise, so each pair
// may only end as the voices allow.
#include <gtest/gtest.h>

#include "db/sessions.h"
#include "db_test_support.h"
#include "llm/tiny_llama.h"
#include "repass/text_continuity_fix.h"
#include "support/lane_fixture.h"
#include "support/temp_dir.h"

namespace qv::repass {
namespace {

TEST(TextContinuityLlama, TheOneRequestIsAnsweredAndTheVoicesBoundEveryOutcome) {
    test::LogCapture log(true);
    test::reset_lanes();
    llm::SharedLlmEngine engine;
    std::uint16_t port = 0;
    ASSERT_TRUE(test::load_tiny_llama(engine, log, test::tiny_gguf_model_hd32(), &port));
    test::TempDir dir{"tc-llama"};
    db::Database db = test::open_db(dir.path());
    ASSERT_TRUE(db::create_session(db, "tc-llama", "Continuity"));

    // Pair 1: voices close enough to merge on a "same person". Pair 2: far apart and a finished
    // sentence, so nothing the model says can move it.
    std::vector<diarization::SegmentRow> rows(4);
    const ClusterLabels labels{0, 1, 1, 2};
    const diarization::RowTexts texts{"so what we really need to figure out is", "whether the vendor can deliver by May",
                                      "That is the whole question.", "Next topic is hiring."};
    const ViewTable joined{std::vector<float>{1.0f, 0.0f}, std::vector<float>{0.95f, 0.31f},
                           std::vector<float>{0.95f, 0.31f}, std::vector<float>{0.1f, 0.99f}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].start = 1.0 + 2.0 * static_cast<double>(i);
        rows[i].end = rows[i].start + 1.8;
        rows[i].sequence_number = static_cast<std::int32_t>(i + 1);
    }
    const ViewTable none(rows.size());
    const auto out = llm_text_continuity_fix(rows, labels, texts, joined, {joined, none, none}, {}, db, "tc-llama",
                                             "http://127.0.0.1:" + std::to_string(port));

    EXPECT_EQ(out.candidates, 2u);
    EXPECT_EQ(log.lines_starting("[llm-tc-fix] LLM responded in ").size(), 1u) << "one request, answered";
    EXPECT_TRUE(log.lines_starting("[llm-tc-fix] request failed").empty());
    EXPECT_EQ(out.repairs, 0u);
    EXPECT_EQ(out.merges + out.kept, 2u) << "every pair ends merged or kept";
    EXPECT_LE(out.merges, 1u);
    // A merge puts the one-row cluster 0 under the two-row cluster 1.
    EXPECT_EQ(out.labels[0], out.merges ? 1u : 0u);
    EXPECT_EQ(out.labels[1], 1u);
    EXPECT_EQ(out.labels[2], 1u);
    EXPECT_EQ(out.labels[3], 2u) << "the distant voice keeps its label whatever the answer";
}

}  // namespace
}  // namespace qv::repass
