// A committed system row's speaker: the change-point override over a real centroid store, the
// row identity it leads to, the switch that keeps the live speaker, and the whole step with the
// real classifier and its log lines.
#include "diarization/live/token_identity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "diarization/tokens/token_vectors.h"
#include "live_identity_fixture.h"
#include "support/log_capture.h"

namespace qv::diarization {
namespace {

using token_vectors::at_cosine;
using token_vectors::axis;

// The values before `tier` describe the decision and context going in, the rest what must come
// out. Clusters count from 1, and -1 in `dominant` stands for no cluster. The pooled embedding is
// left unset in every row, so these cases exercise the score thresholds alone.
struct OverrideCase {
    const char* name;
    bool enabled;   // QUORVANE_CP_ATTRIB_OVERRIDE
    bool plda;
    bool assigned;
    std::int32_t dominant;
    std::optional<ClusterScore> best, runner_up;
    bool recent;
    // An empty value and "NOOP" are different results: empty means the override returned no tier,
    // while "NOOP" means it ran, found no score high enough and left the decision alone.
    std::optional<const char*> tier;   // none: the override did not run
    std::int32_t want_dominant;
    bool want_assign_only;
};

class ChangePointOverride : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(ChangePointOverride, Tiers) {
    const auto& c = GetParam();
    TokenCentroidStore store;
    SpeakerDecision decision{.assigned = c.assigned, .dominant = c.dominant, .best = c.best,
                             .runner_up = c.runner_up, .space_is_plda = c.plda};
    // The previous speaker is fixed at 1, so a score for cluster 1 is evidence for staying and a
    // score for another cluster is evidence for moving.
    const OverrideContext context{.enabled = c.enabled, .seg_start = 20.0, .faithful_recent = c.recent, .previous = 1};
    // The decision is changed in place and only the tier is returned, so both have to be checked.
    const auto tier = apply_change_point_override(decision, context, store);
    // This has to stop the test on a mismatch, because the comparison below dereferences both
    // optionals.
    ASSERT_EQ(tier.has_value(), c.tier.has_value());
    if (tier) {
        EXPECT_EQ(*tier, *c.tier);
    }
    EXPECT_EQ(decision.dominant, c.want_dominant);
    EXPECT_EQ(decision.assign_only, c.want_assign_only);
    EXPECT_TRUE(store.centroids.empty()) << "no pooled embedding: nothing spawns";
}

using CS = ClusterScore;
// The bars are inclusive and depend on the score space: with PLDA 0.75 stays and 0.7 moves,
// without it 0.5 stays and 0.45 moves. In plda_below_both, cluster 2 at 0.69 misses the move bar
// and cluster 1 at 0.74 misses the stay bar, so nothing changes. In plda_runner_up_moves, the best
// score is cluster 1 at 0.5, too low to stay, and the runner-up at 0.72 wins. An assigned decision
// that already differs from the previous speaker is not touched.
INSTANTIATE_TEST_SUITE_P(
    Override, ChangePointOverride,
    ::testing::Values(
        OverrideCase{"switch_off_keeps_decision", false, true, true, 1, CS{2, 0.9f}, {}, true, {}, 1, false},
        OverrideCase{"switch_off_unassigned", false, true, false, -1, CS{2, 0.9f}, {}, true, {}, -1, false},
        OverrideCase{"no_recent_boundary", true, true, true, 1, CS{2, 0.9f}, {}, false, {}, 1, false},
        OverrideCase{"decision_moved_already", true, true, true, 3, CS{2, 0.9f}, {}, true, {}, 3, false},
        OverrideCase{"plda_stay_at_075", true, true, true, 1, CS{1, 0.75f}, {}, true, "NOOP-STAY", 1, true},
        OverrideCase{"plda_move_at_07", true, true, true, 1, CS{2, 0.7f}, {}, true, "A", 2, true},
        OverrideCase{"plda_runner_up_moves", true, true, false, -1, CS{1, 0.5f}, CS{3, 0.72f}, true, "A", 3, true},
        OverrideCase{"plda_below_both", true, true, false, -1, CS{2, 0.69f}, CS{1, 0.74f}, true, "NOOP", -1, false},
        OverrideCase{"w2v_stay_at_05", true, false, true, 1, CS{1, 0.5f}, {}, true, "NOOP-STAY", 1, true},
        OverrideCase{"w2v_move_at_045", true, false, false, -1, CS{4, 0.45f}, {}, true, "A", 4, true},
        OverrideCase{"w2v_below_move", true, false, false, -1, CS{4, 0.44f}, {}, true, "NOOP", -1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Both ends of the window are inclusive. For a row starting at 20.0 it runs from 15.0 to 20.0, so
// 14.99 is too old and 20.01 too late.
TEST(RecentBoundary, FiveSecondsBackCountsAndNoMore) {
    EXPECT_TRUE(boundary_is_recent(15.0, 20.0));
    EXPECT_TRUE(boundary_is_recent(20.0, 20.0));
    EXPECT_FALSE(boundary_is_recent(14.99, 20.0));
    EXPECT_FALSE(boundary_is_recent(20.01, 20.0)) << "a boundary after the row's start is not before it";
}

// Tier B-FORCE: stay evidence, a turn of 2 s or more, dense co-occurrence boundaries.
struct ForceSpawn : ::testing::Test {
    TokenCentroidStore store;
    // This baseline meets every condition for a forced spawn: the turn has lasted 20.0 - 17.0 = 3
    // s and the density sits exactly on its 0.4 bar. Each test then changes the one value it is
    // about.
    OverrideContext context{.seg_start = 20.0, .change_point_recent = true, .previous = 1,
                            .last_turn_change = 17.0, .turn_density = 0.4f, .cooccurrence_recent = true,
                            .f0 = 120.0f};
    void SetUp() override {
        // Speaker numbers start at 1 while the vector starts at 0, so speaker 1 is `centroids[0]`.
        // Its F0 is set to the context's 120 Hz so that the two agree.
        ASSERT_EQ(store.spawn(axis(0), 10.0), 1);
        store.centroids[0].f0 = 120.0f;
    }
    std::optional<std::string_view> run(SpeakerDecision& d) { return apply_change_point_override(d, context, store); }
};

// The two decisions differ only in their pooled embedding. Both have 0.8 for the previous speaker,
// which is stay evidence. At cosine 0.72 the embedding is too far from centroid 1 to block the
// spawn, while the very vector centroid 1 was spawned from does block it. The second run already
// sees two centroids, so its size check shows that nothing was added.
TEST_F(ForceSpawn, CorroboratedStaySpawnsAndStrongStayVetoes) {
    // 0.72 to the previous centroid: under the 0.75 stay bar, inside its band with an agreeing F0.
    SpeakerDecision corroborated{.assigned = true, .dominant = 1, .best = CS{1, 0.8f}, .pooled = at_cosine(0.72f)};
    test::LogCapture logs{true};
    EXPECT_EQ(run(corroborated), "B-FORCE");
    EXPECT_EQ(corroborated.dominant, 2);
    EXPECT_TRUE(corroborated.assign_only);
    EXPECT_EQ(store.centroids.size(), 2u);
    EXPECT_EQ(logs.lines_starting("[diarize.mm] FORCE-SPAWN tier=turn-density").size(), 1u);

    SpeakerDecision strong{.assigned = true, .dominant = 1, .best = CS{1, 0.8f}, .pooled = axis(0)};
    EXPECT_EQ(run(strong), "NOOP-STAY");
    EXPECT_EQ(strong.dominant, 1);
    EXPECT_EQ(store.centroids.size(), 2u);
    EXPECT_EQ(logs.lines_starting("[diarize.mm] FORCE-SPAWN-VETO").size(), 1u);
}

TEST_F(ForceSpawn, ShortTurnOrSparseBoundariesFallToEvaluation) {
    context.turn_density = 0.39f;
    SpeakerDecision d{.assigned = true, .dominant = 1, .best = CS{1, 0.8f}, .pooled = at_cosine(0.72f)};
    EXPECT_EQ(run(d), "NOOP-STAY");
    // Density goes back to its bar so that the second run fails on turn length alone: 20.0 - 18.5
    // = 1.5 s, under the 2 s needed.
    context.turn_density = 0.4f;
    context.last_turn_change = 18.5;
    EXPECT_EQ(run(d), "NOOP-STAY");
    EXPECT_EQ(store.centroids.size(), 1u);
}

// With 0.5 for cluster 1 there is no stay evidence, so the pooled embedding is compared with the
// centroids instead. Cosine 0.76 keeps speaker 1. The vector `axis(2)` matches nothing in the
// store and counts as a rejection.
TEST_F(ForceSpawn, WithoutStayEvidenceThePooledEmbeddingDecides) {
    SpeakerDecision stays{.assigned = false, .best = CS{1, 0.5f}, .pooled = at_cosine(0.76f)};
    EXPECT_EQ(run(stays), "B-STAY");
    EXPECT_EQ(stays.dominant, 1);
    // Two holds fall back to the nearest centroid; the third rejection in a row spawns.
    for (int i = 0; i < 2; ++i) {
        // A new decision is built each round, so the count of rejections is kept outside it and
        // survives from call to call.
        SpeakerDecision held{.assigned = false, .best = CS{1, 0.1f}, .pooled = axis(2)};
        EXPECT_EQ(run(held), "B-HOLD");
        EXPECT_EQ(held.dominant, 1);
    }
    // The input equals that of the two held rounds; only the rejections before it make this one
    // spawn speaker 2.
    SpeakerDecision spawned{.assigned = false, .best = CS{1, 0.1f}, .pooled = axis(2)};
    EXPECT_EQ(run(spawned), "B");
    EXPECT_EQ(spawned.dominant, 2);
}

// The assigned flag and a cluster above 0 are both needed. The unassigned case names cluster 1,
// which exists, and still comes out pending. Pending rows get index -1 whatever the decision's
// dominant cluster was.
TEST(RowIdentityFromDecision, PendingUnlessAssignedToARealCluster) {
    TokenCentroidStore store;
    store.spawn(axis(0, 4), 0.0);
    store.spawn(axis(1, 4), 0.0);
    // This is speaker 2. A centroid with a label lends it to the row, and one without gives
    // "Speaker" and its number.
    store.centroids[1].label = "Dana";
    struct Case {
        const char* name;
        SpeakerDecision d;
        RowIdentity want;
    };
    const Case cases[] = {
        {"unassigned", {.assigned = false, .dominant = 1}, {-1, "(pending)", "pending"}},
        {"cluster_zero", {.assigned = true, .dominant = 0}, {-1, "(pending)", "pending"}},
        {"unnamed", {.assigned = true, .dominant = 1}, {1, "Speaker 1", "assigned"}},
        {"named_assign_only", {.assigned = true, .dominant = 2, .assign_only = true}, {2, "Dana", "assign_only"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = row_identity_from_decision(c.d, store);
        EXPECT_EQ(got.speaker_index, c.want.speaker_index);
        EXPECT_EQ(got.label, c.want.label);
        EXPECT_EQ(got.status, c.want.status);
    }
}

// The whole step on a block of three words over 1.5 s of a voiced tone.
struct ClassifyRowTest : test::LiveIdentityFixture {
    // The times have to agree with each other: 24000 samples at 16 kHz are 1.5 s, so a window from
    // 10.0 ends at the horizon, 11.5. The words start at 10.0, 10.5 and 11.0, and the last aligned
    // end is 11.45, still inside. The label stays "Speaker 2" whatever live index is passed.
    SystemTokenBlock block(std::int32_t live_index = 1) {
        SystemTokenBlock b;
        b.base_sequence = 7;
        b.speaker_label = "Speaker 2";
        b.speaker_index = live_index;
        b.window_start = 10.0;
        b.window.resize(24000);
        for (std::size_t i = 0; i < b.window.size(); ++i)
            b.window[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 140.0f * float(i) / 16000.0f);
        for (int i = 0; i < 3; ++i) {
            const double start = 10.0 + 0.5 * i;
            b.tokens.push_back({.text = " word", .start = start, .end = start + 0.4, .prob = 0.9f});
            b.decoded_tokens.push_back(b.tokens.back());
            b.aligned_ends.push_back(start + 0.45);
            b.aligned_embeddings.push_back(axis(static_cast<std::size_t>(i % 2), 16));
        }
        b.horizon = 11.5;
        b.text = "word word word";
        return b;
    }
};

TEST_F(ClassifyRowTest, SwitchOffKeepsTheLiveSpeaker) {
    make({.token_diar = false});
    const std::uint64_t tick = slots(*identity).token_identity_tick.load();
    // A live index of 0 is passed through with the pending status, unlike the -1 that a pending
    // classifier decision gives.
    const auto pending = identity->classify_row(block(0));
    EXPECT_EQ(pending.status, "pending");
    EXPECT_EQ(pending.speaker_index, 0);
    const auto kept = identity->classify_row(block(2));
    EXPECT_EQ(kept.status, "assign_only");
    EXPECT_EQ(kept.speaker_index, 2);
    EXPECT_EQ(kept.label, "Speaker 2");
    EXPECT_EQ(slots(*identity).token_identity_tick.load(), tick) << "no classification, no tick";
}

TEST_F(ClassifyRowTest, LogsTheLookupAndDecision) {
    test::LogCapture logs{true};
    // The block carries live speaker 1, yet the row ends up pending: with the classifier on, the
    // live speaker does not fill in for a missing match.
    const auto row = identity->classify_row(block());
    EXPECT_TRUE(logs.contains("[emb-lookup] seq=7 tokens=3 current_tick=3 store=0 drift=0 miss=0"));
    ASSERT_EQ(logs.lines_starting("[token-diar] seg=7 tokens=3 ").size(), 1u);
    EXPECT_EQ(row.status, "pending") << "an empty store leaves the row pending";
    EXPECT_EQ(row.label, "(pending)");
    EXPECT_TRUE(logs.lines_starting("[cp-attrib-override]").empty()) << "no previous speaker, no override";
}

TEST_F(ClassifyRowTest, ARecentBoundaryDropsHysteresisAndRunsTheOverride) {
    slots(*identity).last_speaker_index.set(1);
    // The boundary lies exactly 5 s before the row's start at 10.0, the oldest that still counts.
    // The previous speaker set above is needed too, since the override does not run without one.
    slots(*identity).faithful_candidates.with([](auto& list) { list.push_back({.time = 5.0}); });
    test::LogCapture logs{true};
    (void)identity->classify_row(block());
    EXPECT_TRUE(logs.contains("[pr2-turn-pool] seg_start=10.00 — Confirmed boundary within 5s before (fb=true "
                              "pt=false), disabling hysteresis (was cluster=Some(1))"));
    EXPECT_EQ(logs.lines_starting("[cp-attrib-override] seg_start=10.00 tier=").size(), 1u);
}

// Each candidate fails one condition: the one at 9.0 is recent but unconfirmed, the one at 4.0 is
// confirmed but 6 s before the row.
TEST_F(ClassifyRowTest, OnlyConfirmedChangePointsCount) {
    slots(*identity).last_speaker_index.set(1);
    slots(*identity).change_point_candidates.with([](auto& list) {
        list.push_back({.time = 9.0});
        list.push_back({.time = 4.0, .confirmed = true});
    });
    test::LogCapture logs{true};
    (void)identity->classify_row(block());
    EXPECT_TRUE(logs.lines_starting("[pr2-turn-pool]").empty());
    EXPECT_TRUE(logs.lines_starting("[cp-attrib-override]").empty());
}

// Session times can start over, so a boundary or token end left from the last session could pass
// for a recent one in the next. The reset has to clear them all.
TEST_F(ClassifyRowTest, SessionStartForgetsLastSessionsBoundaries) {
    slots(*identity).last_speaker_index.set(1);
    slots(*identity).faithful_candidates.with([](auto& list) { list.push_back({.time = 9.0}); });
    slots(*identity).token_identity_loop.matrix_writer.with([](MatrixWriterState& w) { w.previous_token_end = 9.5; });
    identity->reset_for_session();
    EXPECT_TRUE(slots(*identity).faithful_candidates.get().empty());
    EXPECT_FALSE(slots(*identity).token_identity_loop.matrix_writer.get().previous_token_end);
    EXPECT_FALSE(slots(*identity).last_speaker_change_at.get());
}

}  // namespace
}  // namespace qv::diarization
