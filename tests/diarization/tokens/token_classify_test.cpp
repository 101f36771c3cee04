// Committed-token classification: the embedding space, the empty store, the acceptance ramp with
// its intro guard, signal agreement and the F0 gate, hysteresis, the authority of the decision,
// the archive it leaves behind and the cohesion check.
#include "diarization/tokens/token_classify.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "diarization/diarization_switches.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"
#include "token_segments.h"
#include "token_vectors.h"

namespace qv::diarization::token_diarize {
namespace {

using token_segments::classify;
using token_segments::segment_of;
using token_segments::SegmentInput;
using token_vectors::at_cosine;
using token_vectors::axis;
using token_vectors::blend;
using Vec = std::vector<float>;

// A store of centroids in creation order, with the given member counts.
TokenCentroidStore store_of(const std::vector<std::pair<Vec, std::uint64_t>>& centroids) {
    TokenCentroidStore store;
    // Ids run from 1 in list order, which is why the tests speak of clusters 1 and 2. The member
    // count matters because it selects the acceptance threshold: 60 members need 0.75 in the PLDA
    // space.
    for (const auto& [e, members] : centroids) store.find(store.spawn(e, 0.0))->member_count = members;
    return store;
}

// Only the F0 mean varies between callers. classify reads it from here when the segment brings no
// F0 of its own.
SegmentSignalProfile profile_with_f0(float f0) {
    SegmentSignalProfile p;
    p.n_frames_aggregated = 40;
    p.voiced_frames = 30;
    p.f0_mean = f0;
    return p;
}

// A ScopedSwitches declared in a test body is constructed after `defaults` and destroyed before
// it, so a test's override nests inside the default settings.
struct ClassifyTest : ::testing::Test {
    test::LogCapture logs{true};
    TokenEmbeddingArchive archive;
    // The switches at their defaults whatever the environment says.
    test::ScopedSwitches<DiarizationSwitches> defaults{DiarizationSwitches{}};
};

// Without embeddings the outcome is Reject, not Pending, and neither counter moves. The profile
// and F0 are still filed under the segment's sequence number, 30.
TEST_F(ClassifyTest, WithoutEmbeddingsNothingIsDecidedButTheProfileAndF0AreKept) {
    TokenCentroidStore store = store_of({{axis(0), 60}});
    SegmentInput s = segment_of(axis(0));
    s.plda.assign(s.tokens.size(), Vec{});
    s.profile = profile_with_f0(131.0f);
    const auto r = classify(s, store, archive);

    EXPECT_EQ(r.token_clusters, std::vector<std::int32_t>(4, -1));
    EXPECT_EQ(r.token_scores, std::vector<float>(4, 0.0f));
    EXPECT_FALSE(r.pooled_embedding);
    EXPECT_EQ(r.authority, IdentityAuthority::Reject);
    EXPECT_EQ(r.assigned_count + r.pending_count, 0u);
    EXPECT_TRUE(logs.lines_starting("[token-diar-vote]").empty());
    EXPECT_TRUE(archive.entries.empty());
    EXPECT_TRUE(archive.segment_profiles.contains(30));
    EXPECT_EQ(archive.segment_f0.at(30), 131.0f);
}

// PLDA needs both the switch and PLDA embeddings in the segment. The third case carries both kinds
// of embedding and still lands in the 64-dimensional space, because the switch says so.
TEST_F(ClassifyTest, TheSpaceFallsBackToWav2vec2WithoutPldaEmbeddings) {
    struct Case {
        const char* name;
        bool plda_setting;
        bool give_plda;
        bool want_plda;
    };
    for (const auto& c : std::vector<Case>{{"plda_setting", true, true, true},
                                           {"plda_without_plda_embeddings", true, false, false},
                                           {"other_setting", false, true, false}}) {
        SCOPED_TRACE(c.name);
        test::ScopedSwitches space(&DiarizationSwitches::cluster_emb_plda, c.plda_setting);
        TokenEmbeddingArchive a;
        // One centroid per space, of 128 and 64 dimensions, so a comparable one exists whichever
        // space is chosen.
        TokenCentroidStore store = store_of({{axis(0), 60}, {axis(0, 64), 60}});
        SegmentInput s = segment_of(axis(0, 64), 4, 10.0, false);
        if (c.give_plda) s.plda.assign(4, axis(0));
        const auto r = classify(s, store, a);
        EXPECT_EQ(r.space_is_plda, c.want_plda);
        ASSERT_TRUE(r.pooled_embedding);
        EXPECT_EQ(r.pooled_embedding->size(), c.want_plda ? 128u : 64u);
        ASSERT_EQ(a.entries.size(), 4u);
        EXPECT_EQ(a.entries[0].embedding.size(), c.want_plda ? 128u : 64u);
    }
}

// An empty store does not make the segment found a cluster. It waits as Pending, and its four
// tokens are archived with id -1.
TEST_F(ClassifyTest, AnEmptyStoreLeavesTheSegmentPendingAndArchivesItUnlabelled) {
    TokenCentroidStore store;
    SegmentInput s = segment_of(axis(3));
    s.seq = 7;
    s.tick = 42;
    const auto r = classify(s, store, archive);

    EXPECT_TRUE(logs.contains("[token-diar-vote] seg=7 PENDING empty-store cohort-required dim=128 t=10.00"));
    EXPECT_EQ(r.token_clusters, std::vector<std::int32_t>(4, -1));
    EXPECT_EQ(r.token_scores, std::vector<float>(4, 0.0f));
    EXPECT_EQ(r.authority, IdentityAuthority::Pending);
    // Counted per segment, not per token: four tokens, one pending.
    EXPECT_EQ(r.pending_count, 1u);
    EXPECT_FALSE(r.raw_best);
    ASSERT_EQ(archive.entries.size(), 4u);
    for (const auto& e : archive.entries) {
        EXPECT_EQ(e.cluster_id, -1);
        EXPECT_EQ(e.authority, IdentityAuthority::Pending);
        EXPECT_EQ(e.label_tick, 42u);
        EXPECT_EQ(e.segment_seq, 7u);
    }
}

// The score a segment's top centroid needs, by space, the centroid's members and how early in
// the session the segment is; just above it wins, just below it stays pending.
struct ThresholdCase {
    const char* name;
    bool plda;
    std::uint64_t members;
    std::uint32_t seq;
    // Kept as text beside the number because the log prints two decimals, while formatting 0.90f
    // with a plain {} would give 0.9.
    const char* threshold_text;
    float threshold;
    bool intro_guard;
};

class ClassifyThreshold : public ClassifyTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ClassifyThreshold, JustAboveWinsAndJustBelowStaysPending) {
    const auto& c = GetParam();
    const std::size_t dim = c.plda ? 128 : 64;
    test::ScopedSwitches space(&DiarizationSwitches::cluster_emb_plda, c.plda);
    // Scores half a hundredth either side pin the threshold: for 0.90 they are 0.905 and 0.895. A
    // single centroid keeps agreement at 1.00, so the score alone decides.
    for (float delta : {0.005f, -0.005f}) {
        SCOPED_TRACE(delta);
        logs.clear();
        TokenEmbeddingArchive a;
        TokenCentroidStore store = store_of({{axis(0, dim), c.members}});
        SegmentInput s = segment_of(at_cosine(c.threshold + delta, dim), 4, 10.0, c.plda);
        s.seq = c.seq;
        const auto r = classify(s, store, a);
        const std::string intro = fmt::format(
            "[cluster.intro_guard] seg={} elapsed<~90s: using threshold=0.90 (INTRO) instead of 0.85 (COLD)", c.seq);
        // The guard depends on space, members and sequence number but not on the score, so both
        // passes expect the same answer.
        EXPECT_EQ(logs.contains(intro), c.intro_guard);
        if (delta > 0) {
            EXPECT_EQ(r.dominant_cluster, 1);
            EXPECT_EQ(r.authority, IdentityAuthority::AssignOnly);
        } else {
            EXPECT_FALSE(r.dominant_cluster);
            EXPECT_TRUE(logs.contains(fmt::format("[token-diar-vote] seg={} PENDING top=1 agg={:.3f} threshold={} "
                                                  "agreement=1.00",
                                                  c.seq, c.threshold + delta, c.threshold_text)))
                << fmt::format("{}", fmt::join(logs.lines(), "\n"));
        }
    }
}

// The first two rows differ in sequence number, 12 against 21, and show the intro guard ending.
// The rows with 30 and 60 members stay at segment 12 without it: once a centroid has grown, being
// early no longer raises the bar.
INSTANTIATE_TEST_SUITE_P(
    Ramp, ClassifyThreshold,
    ::testing::Values(ThresholdCase{"plda_young_intro", true, 5, 12, "0.90", 0.90f, true},
                      ThresholdCase{"plda_young_after_intro", true, 5, 21, "0.85", 0.85f, false},
                      ThresholdCase{"plda_30_members", true, 30, 12, "0.80", 0.80f, false},
                      ThresholdCase{"plda_60_members", true, 60, 12, "0.75", 0.75f, false},
                      ThresholdCase{"w2v_10_members", false, 10, 12, "0.60", 0.60f, false},
                      ThresholdCase{"w2v_50_members", false, 50, 12, "0.50", 0.50f, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClassifyTest, WithoutCentroidF0sALaterCentroidIsDisputedByTheF0Vote) {
    // The F0 gate's top is the first centroid while no centroid has an F0 reference, so the
    // cosine's top elsewhere has only half the signals behind it.
    TokenCentroidStore store = store_of({{axis(0), 60}, {axis(1), 60}});
    // Cosine 0.95 to the second centroid and 0 to the first; the remainder points along axis 2,
    // where no centroid lies.
    SegmentInput s = segment_of(blend(axis(1), axis(2), 0.95f));
    s.f0 = 120.0f;
    const auto r = classify(s, store, archive);
    // One of two votes backs cluster 2, hence agreement 0.50. The score 0.950 is well over the
    // 0.75 that 60 members require, so it is the disagreement that holds the label back.
    EXPECT_TRUE(logs.contains("[token-diar-vote] seg=30 DISPUTED top=2 agg=0.950 agreement=0.50 "
                              "votes=Wav2vec2Cosine=0.950,F0Gate=1.000 (→ pending)"));
    EXPECT_FALSE(r.dominant_cluster);
    EXPECT_EQ(r.authority, IdentityAuthority::Pending);

    logs.clear();
    // The segment keeps its F0; switching the vote off removes the dissenting signal, and the same
    // 0.950 now wins.
    test::ScopedSwitches off(&DiarizationSwitches::fusion_f0, false);
    EXPECT_EQ(classify(s, store, archive).dominant_cluster, 2);
    EXPECT_TRUE(logs.contains("[token-diar-vote] seg=30 WIN cluster=2 agg=0.950 agreement=1.00 "
                              "votes=Wav2vec2Cosine=0.950"));
}

TEST_F(ClassifyTest, ACentroid40HzAwayIsWeighedDownByTheF0Gate) {
    TokenCentroidStore store = store_of({{axis(0), 60}});
    store.centroids[0].f0 = 180.0f;
    store.centroids[0].f0_count = 3;
    // Ungated, 0.99 would clear the 0.75 needed with 60 members, so the pending result comes from
    // the gate.
    SegmentInput s = segment_of(at_cosine(0.99f));
    s.profile = profile_with_f0(140.0f);   // the F0 comes from the profile when none is given
    const auto r = classify(s, store, archive);
    // (50 - 40) / 35 = 0.286 of the cosine 0.99.
    EXPECT_TRUE(logs.contains("[token-diar-vote] seg=30 PENDING top=1 agg=0.283 threshold=0.75 agreement=1.00"));
    EXPECT_NEAR(r.token_scores[0], 0.99f * (10.0f / 35.0f), 1e-5);
    EXPECT_EQ(archive.segment_f0.at(30), 140.0f);
}

TEST_F(ClassifyTest, HysteresisKeepsThePreviousClusterFrom0Point7) {
    struct Case {
        float prev_cos;
        std::int32_t want;
        bool kept;
    };
    for (const auto& c : std::vector<Case>{{0.72f, 1, true}, {0.69f, 2, false}}) {
        SCOPED_TRACE(c.prev_cos);
        logs.clear();
        TokenEmbeddingArchive a;
        // The query's cosine to centroid 1 is prev_cos by construction. With 5 members at segment
        // 30 that centroid would need 0.85 to win outright, so 0.72 holds only because it is the
        // previous cluster.
        const Vec query = blend(axis(0), axis(1), c.prev_cos);
        // The top centroid lies at 0.9 to the query, well above the previous one.
        TokenCentroidStore store = store_of({{axis(0), 5}, {blend(query, axis(2), 0.9f), 60}});
        SegmentInput s = segment_of(query);
        s.prev = 1;
        const auto r = classify(s, store, a);
        EXPECT_EQ(r.dominant_cluster, c.want);
        EXPECT_EQ(logs.contains(fmt::format("[hysteresis] kept prev=1 (cos={:.3f}, best=2 agg=0.900 agreement=1.00)",
                                            c.prev_cos)),
                  c.kept);
        if (c.kept) {
            // The tokens carry the kept cluster's cosine, not the 0.900 of the better candidate,
            // which appears as the second in the authority line.
            EXPECT_NEAR(r.token_scores[0], c.prev_cos, 1e-5);
            EXPECT_TRUE(logs.contains(fmt::format(
                "[identity-authority] seg=30 cluster=1 AssignOnly: projected label only, centroid update deferred to "
                "support ledger (dur=1.00s pool=4 cos={:.3f} second=Some(0.900))",
                c.prev_cos)));
        }
    }
}

TEST_F(ClassifyTest, AnAssignmentToAClusterIdBelowOneStaysPending) {
    TokenCentroidStore store = store_of({{axis(0), 60}});
    store.centroids[0].id = 0;
    const auto r = classify(segment_of(axis(0)), store, archive);
    // The vote itself is won, so the segment counts as assigned and its tokens carry id 0 instead
    // of -1. The id check comes on top: authority falls to Pending and no dominant cluster is
    // reported.
    EXPECT_EQ(r.assigned_count, 1u);
    EXPECT_EQ(r.authority, IdentityAuthority::Pending);
    EXPECT_FALSE(r.dominant_cluster);
    EXPECT_EQ(r.token_clusters, std::vector<std::int32_t>(4, 0));
    EXPECT_TRUE(logs.contains("[identity-authority] seg=30 cluster=0 Pending: projected label only, centroid update "
                              "deferred to support ledger (dur=1.00s pool=4 cos=1.000 second=None)"));
    EXPECT_EQ(archive.entries[0].authority, IdentityAuthority::Pending);
}

TEST_F(ClassifyTest, AWinIsArchivedAsAssignOnlyWithAlignedEnds) {
    TokenCentroidStore store = store_of({{axis(0), 60}, {axis(1), 60}});
    SegmentInput s = segment_of(at_cosine(0.9f));
    s.tick = 5;
    // Tokens last a quarter second from 10.0 on. Token 0 takes its aligned 10.20; token 1 starts
    // at 10.25, so 10.0 is refused and its own end 10.50 stays; NaN leaves token 2 at 10.75.
    s.aligned_ends = {10.20, 10.0 /* not after the start */, std::nan("")};
    s.plda[3].clear();   // no embedding, not archived
    const auto r = classify(s, store, archive);
    EXPECT_EQ(r.dominant_cluster, 1);
    ASSERT_TRUE(r.raw_best);
    EXPECT_EQ(r.raw_best->id, 1);
    EXPECT_EQ(r.raw_second->id, 2);
    ASSERT_EQ(archive.entries.size(), 3u);
    EXPECT_EQ(archive.entries[0].end_secs, 10.20);
    EXPECT_EQ(archive.entries[1].end_secs, 10.50);
    EXPECT_EQ(archive.entries[2].end_secs, 10.75);
    for (const auto& e : archive.entries) {
        EXPECT_EQ(e.cluster_id, 1);
        EXPECT_NEAR(e.confidence, 0.9f, 1e-6);
        EXPECT_EQ(e.authority, IdentityAuthority::AssignOnly);
        EXPECT_EQ(e.label_tick, 5u);
    }
}

// The tenth percentile of the token pair cosines, for 5 tokens (10 pairs: the smallest) and 12
// tokens (66 pairs: the seventh smallest).
TEST_F(ClassifyTest, CohesionReadsTheTenthPercentileOfPairCosines) {
    test::ScopedSwitches space_w2v(&DiarizationSwitches::cluster_emb_plda, false);
    test::ScopedSwitches on(&DiarizationSwitches::fusion_cohesion, true);
    // The seed is fixed, but std::normal_distribution may yield different numbers in different
    // standard libraries, so the expectations are computed from the drawn data.
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 0.9f);
    for (std::size_t n : {5u, 12u}) {
        SCOPED_TRACE(n);
        const std::size_t at = n == 5 ? 0 : 6;
        SegmentInput s = segment_of(axis(0, 64), n, 10.0, false);
        for (auto& e : s.w2v) {
            // The noise has deviation 0.9 * 0.15 = 0.135 per component. Over 64 components its
            // length is about 1.08, as long as the axis itself, which spreads the pair cosines
            // well apart.
            for (float& x : e) x += noise(rng) * 0.15f;
            // Unit length makes the plain dot product below equal to the cosine.
            normalize_embedding(e);
        }
        std::vector<float> pairs;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) {
                float dot = 0.0f;
                for (std::size_t k = 0; k < 64; ++k) dot += s.w2v[i][k] * s.w2v[j][k];
                pairs.push_back(dot);
            }
        std::sort(pairs.begin(), pairs.end());
        // If the neighbour printed the same three decimals, reading one place too high would go
        // unnoticed, so the test stops here instead.
        ASSERT_NE(fmt::format("{:.3f}", pairs[at]), fmt::format("{:.3f}", pairs[at + 1]));
        logs.clear();
        TokenCentroidStore store;
        const auto r = classify(s, store, archive);
        const auto lines = logs.lines_starting("[token-diar-cohesion]");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], fmt::format("[token-diar-cohesion] seg=30 valid={} p10={:.3f} threshold=0.65 mixed={}", n,
                                        pairs[at], pairs[at] < 0.65f));
        EXPECT_EQ(r.mixed, pairs[at] < 0.65f);
    }
    // Two voices in one row.
    SegmentInput two = segment_of(axis(0, 64), 6, 10.0, false);
    // Three rows each way give 15 pairs, 9 of them across voices with cosine 0, so the tenth
    // percentile is 0.
    for (std::size_t i = 3; i < 6; ++i) two.w2v[i] = axis(1, 64);
    TokenCentroidStore store;
    EXPECT_TRUE(classify(two, store, archive).mixed);
}

TEST_F(ClassifyTest, TheHalvedCheckComparesBothHalvesWithoutChangingTheDecision) {
    test::ScopedSwitches space_w2v(&DiarizationSwitches::cluster_emb_plda, false);
    TokenCentroidStore store = store_of({{axis(0, 64), 60}, {axis(1, 64), 60}});
    SegmentInput s = segment_of(axis(0, 64), 8, 10.0, false);
    for (std::size_t i = 4; i < 8; ++i) s.w2v[i] = axis(1, 64);
    const auto r = classify(s, store, archive);
    // Each half matches its own centroid fully. spread_same prints NaN here, where the halves
    // chose different clusters.
    EXPECT_TRUE(logs.contains("[token-diar-halved] seg=30 valid_mid=4/8 (tokens=8) L(c=1 cos=1.000 cross_to_R=0.000) "
                              "R(c=2 cos=1.000 cross_to_L=0.000) spread_same=NaN"));
    // Of the 28 token pairs 16 are orthogonal, so an active cohesion check would read 0 and call
    // this row mixed. The halved check reports the split without setting the flag.
    EXPECT_FALSE(r.mixed);   // the cohesion check is off
}

}  // namespace
}  // namespace qv::diarization::token_diarize
