// The label reviews against the real llama-server on the generated tiny GGUF: the requests go
// over the real API and are answered; the random model writes noise, so the labels may move
// only where the reviews' own rules let them.
#include <gtest/gtest.h>

#include "db/segments.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "label_review_rows.h"
#include "llm/tiny_llama.h"
#include "speaker/speaker_label_micro_turn_repair.h"
#include "speaker/speaker_label_neighbor_repair.h"
#include "speaker/speaker_label_semantic_edge_repair.h"
#include "speaker/speaker_span_boundary_llm.h"
#include "speaker/speaker_span_llm.h"
#include "support/lane_fixture.h"
#include "support/temp_dir.h"
#include "transcription/segment_rows.h"

namespace qv::speaker {
namespace {

using test::labelled;
using test::ReviewLists;
using test::speaker;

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
    l.embeddings[1] = std::vector<float>{0.0f, 1.0f};   // the island's voice fits nobody else's
    const auto summary = speaker_label_neighbor_repair::repair_neighbor_label_noise_with_llm(
        l.rows, l.labels, l.texts, l.embeddings, url());
    EXPECT_EQ(summary.candidates, 1u);
    EXPECT_TRUE(log.lines_starting("[span-label-llm] transport skipped").empty()) << "the server answered";
    EXPECT_EQ(summary.changed, 0u);
    EXPECT_EQ(summary.keep + summary.unsure + summary.failures, 1u);
    EXPECT_EQ(l.labels, (diarization::WorkingLabels{speaker('A'), speaker('B'), speaker('A')}));
    EXPECT_EQ(log.lines_starting("[span-label-llm] done candidates=1 changed=0 ").size(), 1u);
}

TEST_F(LabelReviewLlama, SplitSiblingReviewIsAnsweredAndMovesOnlyToTheFollowingLabel) {
    ReviewLists l({{.label = speaker('A'), .parent = 7, .split = 0},
                   {.label = speaker('A'), .parent = 7, .split = 1},
                   {.label = speaker('B')}});
    l.texts = {"Can we ship on Friday?", "Yes, Friday works.", "Great, I'll send the invite."};
    const auto summary = speaker_span_llm::repair_split_sibling_labels_with_llm(l.rows, l.labels, l.texts, url());
    EXPECT_EQ(summary.candidates, 1u);
    EXPECT_TRUE(log.lines_starting("[span-llm] transport skipped").empty()) << "the server answered";
    EXPECT_EQ(summary.changed + summary.same + summary.unsure + summary.failures, 1u);
    EXPECT_EQ(l.labels[1], speaker(summary.changed ? 'B' : 'A'));
    EXPECT_EQ(l.labels[0], speaker('A'));
    EXPECT_EQ(l.labels[2], speaker('B'));
}

TEST_F(LabelReviewLlama, MicroTurnAndEdgeReviewsPassTheHealthProbeAndAreAnswered) {
    ReviewLists micro(labelled("ABA"));
    micro.texts = {"We looked at the numbers for the second quarter.", "yeah, right", "So the plan is to ship in May."};
    const auto m = speaker_label_micro_turn_repair::repair_local_micro_turn_labels_with_llm(micro.rows, micro.labels,
                                                                                          micro.texts, url());
    EXPECT_EQ(m.candidates, 1u);
    EXPECT_EQ(m.changed + m.keep + m.unsure + m.failures, 1u);
    EXPECT_TRUE(log.lines_starting("[span-label-micro-llm] server unavailable").empty());
    EXPECT_TRUE(log.lines_starting("[span-label-micro-llm] transport skipped").empty());

    ReviewLists edge(labelled("ABB"));
    edge.texts = {"Thanks everyone for joining today.", "Let me hand over to Sam for the update.",
                  "Thanks, so the release is on track."};
    const auto e = speaker_label_semantic_edge_repair::repair_leading_edge_label_noise_with_llm(edge.rows, edge.labels,
                                                                                              edge.texts, url());
    EXPECT_EQ(e.candidates, 1u);
    EXPECT_EQ(e.changed + e.keep + e.unsure + e.failures, 1u);
    EXPECT_TRUE(log.lines_starting("[span-label-edge-llm] transport skipped").empty());
    // Whatever the noise says, a leading edge can only take the previous row's label.
    EXPECT_EQ(edge.labels[1], speaker(e.changed ? 'A' : 'B'));
}

TEST_F(LabelReviewLlama, BoundaryReviewIsAnsweredAndSplitsOnlyIntoTwoRows) {
    qv::test::TempDir dir{"boundary-llama"};
    db::Database database = qv::test::open_db(dir.path());
    ASSERT_TRUE(db::create_session(database, "s", "Meeting"));
    std::vector<transcription::TokenTiming> tokens;
    const std::vector<std::string> words = {" Can", " you", " send", " the", " report", " to", " the", " team",
                                            " today?", " Yes,", " I", " will", " send", " it", " after", " lunch."};
    for (std::size_t i = 0; i < words.size(); ++i)
        tokens.push_back({.text = words[i], .start = 10.0 + 0.3 * i, .end = 10.3 + 0.3 * i, .prob = 0.9f});
    std::string text;
    for (const auto& w : words) text += w;
    auto id = db::insert_segment(database, {.session_id = "s", .sequence_number = 1, .speaker = "Speaker 1",
                                            .speaker_index = 1, .text = text.substr(1), .start_time = 10.0,
                                            .end_time = tokens.back().end, .audio_source = "system"});
    ASSERT_TRUE(id);
    ASSERT_TRUE(db::replace_segment_tokens(database, "s", *id, transcription::to_decoded_tokens(tokens), "live_split"));

    const auto summary = speaker_span_boundary_llm::review_final_span_boundaries_with_llm(database, "s", url());
    EXPECT_GE(summary.candidates, 1u);
    EXPECT_TRUE(log.lines_starting("[span-boundary-llm] transport skipped").empty()) << "the server answered";
    EXPECT_LE(summary.split, 1u);   // the children of a split are too small to be asked again
    auto rows = db::get_segments(database, "s");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), summary.split ? 2u : 1u);
}

}  // namespace
}  // namespace qv::speaker
