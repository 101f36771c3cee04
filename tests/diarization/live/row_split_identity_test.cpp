// Where the detectors' boundaries may cut a committed block, and what the token centroids say
// about each piece of a split block.
#include "diarization/live/row_split_identity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "live_identity_fixture.h"
#include "support/log_capture.h"

namespace qv::diarization {
namespace {

using Tokens = std::vector<transcription::TokenTiming>;

// `count` words of 0.5 s from `start`; every sixth ends a sentence.
Tokens words(std::size_t count, double start = 10.0) {
    // Sentence ends fall on indices 5, 11 and 17. With the default start, token 5 ends at 13.0 s
    // and token 6 begins there. Multiples of 0.5 are exact in binary, so the tests can compare
    // times without a tolerance.
    Tokens out;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = start + 0.5 * static_cast<double>(i);
        out.push_back({.text = (i + 1) % 6 == 0 ? " done." : " word", .start = t, .end = t + 0.5, .prob = 0.9f});
    }
    return out;
}

// The default score of 20 lies above the 12.0 that a plain candidate needs, yet is too weak to
// carry a token cut on its own.
LiveBoundaryCandidate at(double t, float score = 20.0f) { return {.time = t, .score = score}; }

struct SplitCandidatesTest : test::LiveIdentityFixture {
    test::LogCapture logs{true};
};

TEST_F(SplitCandidatesTest, OnlyCandidatesInsideTheBlockThatPassTheirVerdictCount) {
    const Tokens tokens = words(20);   // 10-20 s
    const double first = tokens.front().start, end = 20.0;
    auto candidate = [](double t, float score, bool consumed = false) {
        LiveBoundaryCandidate c = at(t, score);
        c.consumed = consumed;
        return c;
    };
    // The first two sit exactly on the edge margin and are refused, so the margin is exclusive. A
    // score of 11.9 fails where 12.0 passes, and a consumed candidate is out whatever its score.
    slots(*identity).change_point_candidates.set({candidate(first + kCandidateEdgeS, 40.0f),
                                           candidate(end - kCandidateEdgeS, 40.0f), candidate(12.0, 11.9f),
                                           candidate(13.0, 12.0f), candidate(14.0, 40.0f, true),
                                           candidate(15.0, 40.0f), candidate(16.0, 0.0f)});
    // 17.0 lies inside the block; 25.0 lies past its end at 20 s and is dropped despite the same
    // score.
    slots(*identity).faithful_candidates.set({candidate(17.0, 30.0f), candidate(25.0, 30.0f)});
    // Verdicts are keyed by the candidate's time in milliseconds and outrank the score: 15.0 s is
    // refused with a score of 40, and 16.0 s is accepted with a score of 0.
    slots(*identity).boundary_verdicts.set({{15000, {.accepted = false}}, {16000, {.accepted = true}}});
    const auto found = identity->boundary_split_candidates(tokens, end, 20);
    // Times from both lists come back in one ascending list. No candidate here names a token, so
    // the index list stays empty.
    EXPECT_EQ(found.times, (std::vector<double>{13.0, 16.0, 17.0}));
    EXPECT_TRUE(found.indices.empty());
}

TEST_F(SplitCandidatesTest, CooccurrenceCutsAtATokenNeedAnAnchorOrStrongAudio) {
    const Tokens tokens = words(20);
    // These cuts are placed by row and token index, not by time, which is why a time of 0.0, far
    // outside the block, does no harm.
    auto cut = [](std::int32_t seq, std::int32_t index, std::vector<std::string> families, float score) {
        LiveBoundaryCandidate c = at(0.0, score);
        c.kind = kRowTokenBoundary;
        c.row_sequence = seq;
        c.token_index = index;
        c.families = std::move(families);
        return c;
    };
    // Index 6 follows token 5, " done.", and so has its anchor. Index 20 equals the token count,
    // and the last valid index is 19. Index 9 follows a plain word, with a single family and a
    // middling score to support it.
    slots(*identity).cooccurrence_candidates.set({cut(20, 6, {"pitch"}, 20.0f),    // after a sentence end: snapped
                                           cut(21, 6, {"pitch"}, 20.0f),    // another row
                                           cut(20, 20, {"pitch"}, 20.0f),   // past the last token
                                           cut(20, 9, {"pitch"}, 20.0f)});  // mid-sentence, weak
    const auto found = identity->boundary_split_candidates(tokens, 20.0, 20);
    EXPECT_EQ(found.indices, (std::vector<std::size_t>{6}));
    EXPECT_TRUE(logs.contains("[segment-split] cooccur split rejected seq=20 idx=9 t=0.00 "
                              "reason=no_nearby_structural_anchor speaker_backed=false score=20.0"));
}

TEST(ChildTier, TheCentroidsMoveAChildOnlyWhenSure) {
    // The two centroids are perpendicular, so a child vector can be aimed at one without also
    // drawing near the other.
    TokenCentroidStore store;
    const std::int32_t ref = store.spawn(std::vector<float>{1.0f, 0.0f}, 0.0);
    const std::int32_t other = store.spawn(std::vector<float>{0.0f, 1.0f}, 0.0);
    // Gives a unit vector whose cosine to ref is exactly the argument. The second component is
    // negative, which keeps the cosine to the other centroid below zero: 0.72 gives about (0.72,
    // -0.69). The next helper mirrors this.
    auto toward_ref = [](float cosine) {
        return std::optional(std::vector<float>{cosine, std::sqrt(1.0f - cosine * cosine) * -1.0f});
    };
    auto toward_other = [](float cosine) {
        return std::optional(std::vector<float>{-std::sqrt(1.0f - cosine * cosine), cosine});
    };
    struct Case {
        const char* name;
        std::optional<std::vector<float>> pooled;
        std::string_view tier;
        std::int32_t index;
        bool assigned;
    };
    // The pairs bracket two limits. Toward its own speaker a child is unsure at 0.72 and confirmed
    // at 0.75; toward another it stays at 0.69 and moves at 0.70. An unsure child keeps the
    // reference index but does not count as assigned, whereas a confirmed one does, although its
    // index is the same.
    const Case cases[] = {
        {"no_pool", std::nullopt, "NOOP-NOPOOL", ref, false},
        {"same_0.72", toward_ref(0.72f), "NOOP-NOSPAWN", ref, false},
        {"same_0.75", toward_ref(0.75f), "NOOP-STAY", ref, true},
        {"other_0.70", toward_other(0.70f), "A", other, true},
        {"other_0.69", toward_other(0.69f), "NOOP-NOSPAWN", ref, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildTier t = child_identity_tier(store, c.pooled, ref);
        EXPECT_EQ(t.tier, c.tier);
        EXPECT_EQ(t.index, c.index);
        EXPECT_EQ(t.assigned(), c.assigned);
    }
    // The empty store is reported as its own tier even though a pooled vector is present, so the
    // two kinds of missing evidence stay distinguishable.
    EXPECT_EQ(child_identity_tier(TokenCentroidStore{}, toward_ref(0.9f), ref).tier, "NOOP-EMPTY");
    EXPECT_EQ(child_identity_tier(store, toward_ref(0.9f), -1).tier, "A")
        << "a pending reference moves to a sure centroid";
}

}  // namespace
}  // namespace qv::diarization
