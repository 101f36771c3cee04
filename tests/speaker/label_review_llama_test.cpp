// The label reviews against the real llama-server on the generated tiny GGUF: the requests go
// over the real API and are answered; the random model writes noise, so the labels may move
// only where the reviews' own rules let them.
#include <gtest/gtest.h>

#include "label_review_rows.h"
#include "llm/tiny_llama.h"
#include "speaker/speaker_label_neighbor_repair.h"
#include "speaker/speaker_span_llm.h"
#include "support/lane_fixture.h"

namespace qv::speaker {
namespace {

using test::labelled;
using test::ReviewLists;
using test::speaker;

// Runs both label reviews over HTTP against a llama-server that SetUp starts on the tiny model.
// SetUp stores the server's port, from which url() builds the address passed to each review, so
// url() is of use after SetUp. ReviewLists holds the rows, labels, texts and embeddings, and a
// review edits the labels in place. The model's answers are unpredictable, so the tests check that
// its one candidate was counted under some outcome and that the labels agree with that outcome.
struct LabelReviewLlama : ::testing::Test {
    qv::test::LogCapture log{true};
    llm::SharedLlmEngine engine;
    std::uint16_t port = 0;

    void SetUp() override {
        qv::test::reset_lanes();
        ASSERT_TRUE(qv::test::load_tiny_llama(engine, log, qv::test::tiny_gguf_model_hd32(), &port));
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST_F(LabelReviewLlama, NeighbourReviewIsAnsweredAndTheGuardHoldsWhateverTheModelSays) {
    ReviewLists l(labelled("ABA"));
    l.texts = {"We looked at the numbers for the second quarter.", "Right, makes sense to me.",
               "So the plan is to ship in May."};
    // The other two rows keep the default {1, 0}, so the island is at right angles to both and
    // their cosine similarity is 0.
    l.embeddings[1] = std::vector<float>{0.0f, 1.0f};   // the island's voice fits nobody else's
    const auto summary = speaker_label_neighbor_repair::repair_neighbor_label_noise_with_llm(
        l.rows, l.labels, l.texts, l.embeddings, url());
    EXPECT_EQ(summary.candidates, 1u);
    EXPECT_TRUE(log.lines_starting("[span-label-llm] transport skipped").empty()) << "the server answered";
    EXPECT_EQ(summary.changed, 0u);
    // With changed at 0, the single candidate must be counted once among the remaining outcomes,
    // whichever the noise leads to.
    EXPECT_EQ(summary.keep + summary.unsure + summary.failures, 1u);
    EXPECT_EQ(l.labels, (diarization::WorkingLabels{speaker('A'), speaker('B'), speaker('A')}));
    EXPECT_EQ(log.lines_starting("[span-label-llm] done candidates=1 changed=0 ").size(), 1u);
}

TEST_F(LabelReviewLlama, SplitSiblingReviewIsAnsweredAndMovesOnlyToTheFollowingLabel) {
    // Rows 0 and 1 are splits 0 and 1 of parent 7 and share a label. Row 2 has no parent and
    // carries the one label that row 1 may move to.
    ReviewLists l({{.label = speaker('A'), .parent = 7, .split = 0},
                   {.label = speaker('A'), .parent = 7, .split = 1},
                   {.label = speaker('B')}});
    l.texts = {"Can we ship on Friday?", "Yes, Friday works.", "Great, I'll send the invite."};
    const auto summary = speaker_span_llm::repair_split_sibling_labels_with_llm(l.rows, l.labels, l.texts, url());
    EXPECT_EQ(summary.candidates, 1u);
    EXPECT_TRUE(log.lines_starting("[span-llm] transport skipped").empty()) << "the server answered";
    EXPECT_EQ(summary.changed + summary.same + summary.unsure + summary.failures, 1u);
    // The expected label follows the summary: B when a change was counted, A for same, unsure or
    // failure.
    EXPECT_EQ(l.labels[1], speaker(summary.changed ? 'B' : 'A'));
    EXPECT_EQ(l.labels[0], speaker('A'));
    EXPECT_EQ(l.labels[2], speaker('B'));
}

}  // namespace
}  // namespace qv::speaker
