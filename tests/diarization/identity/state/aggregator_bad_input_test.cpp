// Broken embeddings (NaN, infinite, all zero) and broken times (non-finite, inverted) through
// every part of the identity aggregator: none crashes or reads out of range (run under the
// sanitizer preset to see the reads), and none lets garbage found, merge or own anything.
#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "diarization/identity/attribution/attribution.h"
#include "diarization/identity/attribution/label_confidence.h"
#include "diarization/identity/identity_vectors.h"
#include "diarization/identity/state/merge_judge.h"
#include "diarization/identity/state/offline_recluster.h"
#include "diarization/identity/state/pending_set.h"
#include "diarization/identity/state/promotion.h"
#include "diarization/identity/turn_evidence/cohesion_judge.h"
#include "diarization/identity/turn_evidence/continuity_spans.h"

namespace qv::diarization::wave11 {
namespace {

using vectors::kInf;
using vectors::kNaN;

struct BrokenEmbedding {
    const char* name;
    Embedding embedding;
};
void PrintTo(const BrokenEmbedding& c, std::ostream* os) { *os << c.name; }

// Adding components of opposite sign gives NaN, while the square of each is still +infinity, so a
// plain sum and a norm go wrong in different ways.
Embedding mixed_infinities() {
    Embedding e = vectors::filled(static_cast<float>(kInf));
    for (std::size_t i = 0; i < EMBEDDING_DIM; i += 2) e[i] = -e[i];
    return e;
}

class BrokenEmbeddings : public ::testing::TestWithParam<BrokenEmbedding> {};

// The broken embedding goes through admission, slicing, promotion, pair judging and reclustering
// in turn. Admission takes it, so the later stages have to keep it from having any effect.
TEST_P(BrokenEmbeddings, FoundNoClusterAndMergeNothing) {
    const Embedding bad = GetParam().embedding;
    PendingSet set;
    for (std::uint64_t id = 1; id <= 5; ++id)
        ASSERT_EQ(set.admit({.turn_signals = {id}, .id = id, .timestamp = 2.0 * id, .embedding = bad}).kind,
                  AdmitOutcome::Kind::Admitted);
    EXPECT_EQ(set.most_cohesive_slice(3, 0.82f, 60.0), std::nullopt);
    const auto score = CohesionJudge::score(set.entries());
    EXPECT_NE(score.verdict, CohesionVerdict::Coherent);
    // Uses the verdict the judge just gave, so the refusal rests on the whole path; the next test
    // passes a verdict by hand instead.
    const auto decision = PromotionEnsemble::evaluate({score.mean_cosine, score.verdict}, {0, 20, 0.9f}, 1,
                                                      NoCorroboration{}, set.entries());
    EXPECT_FALSE(std::holds_alternative<Promote>(decision));

    MergeJudge judge;
    MergeVerdict v;
    // Each round overwrites `v`, so the check after the loop sees the verdict of the fifth window,
    // 40 to 50 s, with four before it.
    for (int i = 0; i < 5; ++i)
        v = judge.observe(2, 3, {.embeddings_a = {bad}, .embeddings_b = {bad, bad}, .start = 10.0 * i, .end = 10.0 * i + 10});
    EXPECT_TRUE(std::holds_alternative<MergeVerdictHold>(v));

    // Clusters 1 and 2 share the same broken centroid and 3 has a valid one, so the snapshot holds
    // both broken-to-broken and broken-to-valid pairs.
    ReclusterSnapshot snapshot{{{.cluster_id = 1, .centroid = bad, .member_count = 9},
                                {.cluster_id = 2, .centroid = bad, .member_count = 9},
                                {.cluster_id = 3, .centroid = vectors::axis(0), .member_count = 9}}};
    EXPECT_TRUE(OfflineRecluster::plan(snapshot, ReclusterTrigger::SessionEnd).merges.empty());
}

// The caller states a mean cosine of 1 and a Coherent verdict for a slice that was not scored.
// Promotion goes by that statement whatever the embeddings hold, but the confidence still has to
// come out finite.
TEST_P(BrokenEmbeddings, AVouchedSliceKeepsItsConfidenceInRange) {
    std::vector<PendingEntry> slice;
    for (std::uint64_t id = 1; id <= 3; ++id)
        slice.push_back({.turn_signals = {id}, .id = id, .timestamp = 5.0 * id, .embedding = GetParam().embedding});
    const auto decision = PromotionEnsemble::evaluate({1.0f, CohesionVerdict::Coherent}, {0, 20, 0.9f}, 1,
                                                      NoCorroboration{}, slice);
    ASSERT_TRUE(std::holds_alternative<Promote>(decision)) << "the caller vouched for the slice";
    const float c = std::get<Promote>(decision).confidence;
    // Written as two comparisons that must both hold, so NaN fails as well.
    EXPECT_TRUE(c >= 0.0f && c <= 1.0f) << c;
}

INSTANTIATE_TEST_SUITE_P(Embeddings, BrokenEmbeddings,
                         ::testing::Values(BrokenEmbedding{"nan", vectors::filled(vectors::kNaNf)},
                                           BrokenEmbedding{"infinite", vectors::filled(static_cast<float>(kInf))},
                                           BrokenEmbedding{"mixed_infinities", mixed_infinities()},
                                           BrokenEmbedding{"zero", vectors::filled(0.0f)}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Bounds {
    const char* name;
    double start;
    double end;
    bool meaningless;   // NaN or inverted; an infinite bound still makes a range
};
void PrintTo(const Bounds& c, std::ostream* os) { *os << c.name; }

class BrokenBounds : public ::testing::TestWithParam<Bounds> {};

TEST_P(BrokenBounds, GiveEmptyOrBoundedAnswers) {
    const auto [name, start, end, meaningless] = GetParam();
    TurnSignalLog log;
    ContinuitySpanBuilder builder;
    // Steps of 0.5 are exact in binary, so this runs 40 times and leaves 80 entries in the log.
    for (double t = 0.0; t < 20.0; t += 0.5) {
        ASSERT_TRUE(log.record(AcousticGap{0.5f}, SignalSource::Acoustic, t, 0.5f));
        ASSERT_TRUE(log.record(WhisperBracket{}, SignalSource::Whisper, t, 0.5f));
        builder.evaluate(log, t + 0.1);
    }
    // Without a real span the empty answer below would prove nothing.
    EXPECT_FALSE(builder.force_close(20.0) == std::nullopt) << "a span to look for";
    EXPECT_TRUE(builder.active_spans_within(start, end).empty());
    EXPECT_EQ(builder.evaluate(log, end), std::nullopt);
    const auto window = log.window(start, end);
    EXPECT_LE(window.size(), log.entries().size());
    if (meaningless) {
        EXPECT_TRUE(window.empty());
    }

    const std::vector<AttributionEntry> history{{.start = 0, .end = 20, .cluster_id = 3}};
    const auto owner = attribute({start, end}, history);
    if (meaningless) {
        EXPECT_EQ(owner, std::nullopt);
    } else {
        ASSERT_TRUE(owner);
        // Clipping to the entry of 0 to 20 s gives 5 to 20 or 0 to 15, which is 15 s for both
        // infinite cases.
        EXPECT_DOUBLE_EQ(owner->overlap_seconds, 15.0);
    }
    PendingAttributionResolver resolver;
    // The start under test also serves as the enqueue time, and the end as the current time of the
    // tick. For an infinite bound the wait is therefore infinite, and the item must still come
    // back Resolved, so the lookup has to win over the timeout.
    ASSERT_EQ(resolver.enqueue({.id = 1, .start = start, .end = end, .enqueued_at = start}), EnqueueOutcome::Accepted);
    const auto outcomes = resolver.tick(history, end);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(std::holds_alternative<Resolved>(outcomes[0]), !meaningless);

    MergeJudge judge;
    const auto v = judge.observe(2, 3, {.embeddings_a = {vectors::axis(0)}, .embeddings_b = {vectors::axis(0)},
                                        .start = start, .end = end});
    // The two sides are identical, so similarity cannot be the obstacle; a single observation with
    // such times must not lead to a merge.
    EXPECT_TRUE(std::holds_alternative<MergeVerdictHold>(v));
}

INSTANTIATE_TEST_SUITE_P(Times, BrokenBounds,
                         ::testing::Values(Bounds{"nan_start", kNaN, 5.0, true}, Bounds{"nan_end", 5.0, kNaN, true},
                                           Bounds{"infinite_end", 5.0, kInf, false},
                                           Bounds{"minus_infinite_start", -kInf, 15.0, false},
                                           Bounds{"inverted", 8.0, 4.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BrokenConfidences, StayInsideTheirRange) {
    LabelConfidenceTracker tracker(1);
    // One tracker takes all four values in a row, so a NaN that got into the average would still
    // show at the later checks.
    for (float c : {vectors::kNaNf, static_cast<float>(kInf), -static_cast<float>(kInf), 7.0f}) {
        tracker.record_observation({.sources = {SignalSource::Acoustic, SignalSource::Llm}, .cluster_id = 2, .confidence = c});
        const float ema = tracker.states().at(2).ema;
        EXPECT_TRUE(ema >= 0.0f && ema <= 1.0f) << ema;
    }
    TurnSignalLog log;
    // An infinite time is refused here, although an infinite query bound is accepted by the
    // lookup.
    for (double t : {kNaN, kInf, -kInf}) EXPECT_FALSE(log.record(SessionStart{}, SignalSource::System, t, 1.0f));
    EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace qv::diarization::wave11
