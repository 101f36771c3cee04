// Clusters founded from pending evidence inside the EM pass: the support bootstrap from one clean
// segment, the holds that stop a second one, cohorts of agreeing pending segments that attach to
// a well-supported cluster or found a distinct one, and what is traced.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "diarization/diarization_switches.h"
#include "diarization/tokens/centroid_op_report.h"
#include "diarization/tokens/token_em_pass.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"
#include "token_segments.h"
#include "token_vectors.h"

namespace qv::diarization::token_diarize {
namespace {

using token_segments::archive_segment;
using token_vectors::at_cosine;
using token_vectors::axis;
using token_vectors::blend;
using Vec = std::vector<float>;
using A = IdentityAuthority;

// gtest builds a new fixture for each test, so the store, archive and trace start empty and the
// switches are at their defaults. Tests that loop over cases share one fixture and have to clear
// the store, archive and logs themselves, and the trace too where it is checked.
struct EmCohortTest : ::testing::Test {
    test::LogCapture logs{true};
    test::ScopedSwitches<DiarizationSwitches> defaults{DiarizationSwitches{}};
    TokenCentroidStore store;
    TokenEmbeddingArchive archive;
    std::vector<CentroidOpRecord> traced;

    EmCohortTest() {
        // The reporter is global and its lambda holds `this`. The destructor body resets it before
        // `traced` is destroyed, so no later operation can write into a dead fixture.
        set_centroid_op_reporter([this](const CentroidOpRecord& r) { traced.push_back(r); });
    }
    ~EmCohortTest() override { set_centroid_op_reporter(nullptr); }

    // A pending segment of `tokens` tokens lasting `secs` in all, from `t0`.
    void pending(std::uint32_t seq, const Vec& e, double secs, double t0, std::size_t tokens = 2) {
        // The duration is split evenly into back-to-back tokens, so the token count does not
        // change the segment's length: 0.5 s from 10.0 gives 10.0-10.25 and 10.25-10.5.
        const double each = secs / static_cast<double>(tokens);
        for (std::size_t i = 0; i < tokens; ++i) {
            const double start = t0 + each * static_cast<double>(i);
            archive.entries.push_back(token_segments::archived(e, seq, -1, A::Pending, start, start + each));
        }
    }

    // Cluster 1 at axis 0 with `rows` support segments (numbered from 1).
    void support_cluster(std::uint64_t members, std::uint32_t rows) {
        // The rows below are labelled 1, which is right only when the store is new or cleared and
        // the spawn hands out id 1. The member count is overwritten because the thresholds depend
        // on it. Pending segments need numbers above `rows` to stay apart from the support.
        store.find(store.spawn(axis(0), 0.0))->member_count = members;
        for (std::uint32_t k = 1; k <= rows; ++k) archive_segment(archive, axis(0), k, 1, A::Support);
    }

    EmPassResult run(const std::set<std::uint32_t>* eligible) {
        // Tick 9 comes back in the log lines, the trace reasons and the label ticks of moved
        // tokens.
        return run_em_pass_with_support_filter(store, archive, 9, eligible, 0.95f, 50.0);
    }

    std::vector<A> authorities(std::uint32_t seq) const { return token_segments::authorities(archive, seq); }
};

TEST_F(EmCohortTest, ACleanSegmentBootstrapsTheFirstSupportCluster) {
    test::ScopedSwitches on(&DiarizationSwitches::identity_signal_audit, true);
    // Segment 5 is under the 0.30 s floor for a candidate and segment 6 is over it. The two are
    // orthogonal, so segment 5 cannot join the cluster that segment 6 founds either.
    pending(5, axis(0), 0.25, 1.0, 1);
    pending(6, axis(1), 0.4, 3.0);
    const std::set<std::uint32_t> eligible{5, 6};
    const auto r = run(&eligible);

    EXPECT_TRUE(logs.contains("[retro-spawn-probe]   REJECT segment_seq=5 candidate_duration=0.250s < 0.30s"));
    EXPECT_TRUE(logs.contains("[support-bootstrap] new cluster 1 from clean support seq=6 (0.40s, EM tick=9)"));
    EXPECT_TRUE(logs.contains("[support-bootstrap] spawn_support_bootstrap seq=6 -> cluster=1 cos=1.000"));
    // The list has one entry per segment, not per token: segment 6 has two tokens.
    ASSERT_EQ(r.reassigns.size(), 1u);
    const SegmentReassign& s = r.reassigns[0];
    EXPECT_EQ(s.speaker_name, "Speaker 1");
    EXPECT_EQ(s.segment_seq, 6u);
    EXPECT_EQ(s.from_cluster, -1);
    EXPECT_EQ(s.to_cluster, 1);
    // The cluster was founded from this very segment, so its cosine to it is 1.
    EXPECT_EQ(s.confidence, 1.0f);
    for (const auto& e : archive.entries) {
        if (e.segment_seq != 6) continue;
        EXPECT_EQ(e.cluster_id, 1);
        EXPECT_EQ(e.confidence, 1.0f);
        EXPECT_EQ(e.authority, A::Support);
        EXPECT_EQ(e.label_tick, 9u);
    }
    EXPECT_EQ(authorities(5), std::vector<A>{A::Pending});

    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].op_type, "spawn_support_bootstrap");
    EXPECT_EQ(traced[0].cluster_id, 1);
    EXPECT_EQ(traced[0].count_after, 1u);
    EXPECT_EQ(traced[0].reason, "support bootstrap from clean segment 6 at tick 9");
    // The refit keeps it: its tokens are support.
    ASSERT_EQ(store.centroids.size(), 1u);
    // The trace shows a count of 1 at the spawn, because one segment was added. The refit then
    // counts support tokens, and segment 6 has two.
    EXPECT_EQ(store.centroids[0].member_count, 2u);
}

TEST_F(EmCohortTest, ASecondCleanSegmentIsHeldInsteadOfBootstrapping) {
    struct Case {
        const char* name;
        std::uint32_t existing_rows;   // 0: the first candidate bootstraps in the same pass
        Vec second;
        std::string hold;
    };
    const std::vector<Case> cases = {
        {"same_voice", 0, axis(0),
         "[support-bootstrap] HOLD seq=7 singleton_existing_match cluster=1 cos=1.000 (waiting for repeated clean "
         "evidence)"},
        {"other_voice", 0, axis(1),
         "[support-bootstrap] HOLD seq=7 singleton_without_cohort existing_support=1 (waiting for repeated clean "
         "evidence)"},
        {"between_thresholds", 3, at_cosine(0.7f),
         "[support-bootstrap] HOLD seq=7 best_cluster=1 cos=0.700 between distinct and assign thresholds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.clear();
        archive.clear();
        logs.clear();
        // Existing support rows are added to this set further down. Support whose segment is
        // missing from a given set is demoted, and the cluster would then lose the rows that the
        // case relies on.
        std::set<std::uint32_t> eligible{6, 7};
        if (c.existing_rows > 0) {
            // At 60 members the segment threshold is 0.75. A cosine of 0.70 is under that and
            // under the 0.72 for cohorts, yet over the 0.68 that blocks a new cluster, so the
            // segment can neither join nor found one.
            support_cluster(60, c.existing_rows);
            for (std::uint32_t k = 1; k <= c.existing_rows; ++k) eligible.insert(k);
        } else {
            pending(6, axis(0), 0.5, 1.0);
        }
        // Segment 6 ends at 1.5, so the gap is 28.5 s, well past the 8 s a cohort may span between
        // neighbours. Even with the same voice the two cannot pair up, and segment 7 is judged
        // alone.
        pending(7, c.second, 0.5, 30.0);
        const auto r = run(&eligible);
        EXPECT_TRUE(logs.contains(c.hold)) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
        // With no existing rows the single new cluster is the one segment 6 founds; with rows
        // present there must be none.
        EXPECT_EQ(logs.lines_starting("[support-bootstrap] new cluster").size(), c.existing_rows > 0 ? 0u : 1u);
        EXPECT_EQ(authorities(7), std::vector<A>(2, A::Pending));
    }
}

TEST_F(EmCohortTest, WithoutAnEligibleSetNothingBootstrapsButCohortsStillSpawn) {
    struct Case {
        double secs_each;
        bool spawned;
    };
    // Two segments of 0.5 s give 1.0 s, over the 0.75 s floor for a group. Two of 0.3 s each pass
    // the floor for a single candidate but give only 0.6 s together, so it is the group floor that
    // stops them.
    for (const auto& c : std::vector<Case>{{0.5, true}, {0.3, false}}) {
        SCOPED_TRACE(c.secs_each);
        store.clear();
        archive.clear();
        logs.clear();
        traced.clear();
        // Cosine 0.75 between them, 3 s apart, inside a 4 s span.
        pending(20, axis(0), c.secs_each, 10.0);
        pending(21, at_cosine(0.75f), c.secs_each, 10.0 + c.secs_each + 3.0);
        // A null set differs from an empty one: null applies no support filter, while an empty set
        // demotes the support there is.
        const auto r = run(nullptr);

        EXPECT_TRUE(logs.lines_starting("[support-bootstrap]").empty());
        if (c.spawned) {
            EXPECT_TRUE(logs.contains("[retro-spawn] new cluster 1 from 2 pending segment candidates (1.00s, EM tick=9)"));
            ASSERT_EQ(r.reassigns.size(), 2u);
            for (std::size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(r.reassigns[i].speaker_name, "Speaker 1");
                EXPECT_EQ(r.reassigns[i].segment_seq, 20u + i);
                EXPECT_EQ(r.reassigns[i].from_cluster, -1);
                EXPECT_EQ(r.reassigns[i].to_cluster, 1);
                EXPECT_EQ(r.reassigns[i].confidence, 1.0f);
            }
            EXPECT_EQ(authorities(20), std::vector<A>(2, A::Support));
            EXPECT_EQ(authorities(21), std::vector<A>(2, A::Support));
            ASSERT_EQ(traced.size(), 1u);
            EXPECT_EQ(traced[0].op_type, "spawn_retro");
            EXPECT_EQ(traced[0].cluster_id, 1);
            EXPECT_EQ(traced[0].group_size, 2u);
            EXPECT_EQ(traced[0].reason, "retro-spawn from 2 pending segment candidates at tick 9");
            ASSERT_EQ(store.centroids.size(), 1u);
            // Two segments of two tokens each. The traced group size of 2 counts segments instead.
            EXPECT_EQ(store.centroids[0].member_count, 4u);
        } else {
            EXPECT_TRUE(logs.contains(
                "[retro-spawn] skipped: group of 2 segment candidates has only 0.600s audio (< 0.75s floor)"));
            EXPECT_TRUE(r.reassigns.empty());
            EXPECT_TRUE(traced.empty());
            EXPECT_TRUE(store.centroids.empty());
        }
    }
}

// A cohort of two pending segments against a support cluster with `rows` support segments: it
// joins a well-supported cluster from 0.72, is blocked below that from 0.68 as too close to be
// somebody new, and founds a new cluster when distinct. A cluster with one support row never
// takes a cohort; only its distinctness floor of 0.92 applies.
TEST_F(EmCohortTest, ACohortAttachesSpawnsOrHoldsAgainstTheSupportClusters) {
    struct Case {
        const char* name;
        std::uint32_t rows;
        Vec a, b;
        std::uint32_t seq;
        A want;
        // The cluster expected on the pending tokens afterwards; -1 means they were held.
        std::int32_t cluster;
        std::string line;
    };
    // In the last case the shared part along axis 0 survives averaging while the two side parts
    // partly cancel. The pair's cosine is 0.89 x 0.89 = 0.792, the mean has length 0.947, and 0.89
    // / 0.947 = 0.940. That is over the 0.92 floor of a one-row cluster, although neither segment
    // reaches it.
    const std::vector<Case> cases = {
        {"attaches", 3, at_cosine(0.73f), at_cosine(0.73f), 30, A::AssignOnly, 1,
         "[support-bootstrap] cohort_attach_assign_only cluster=1 rows=2 duration=1.00s cos=0.730 threshold=0.720 "
         "seqs=30,31"},
        {"blocked_by_distinctness", 3, at_cosine(0.70f), at_cosine(0.70f), 30, A::Pending, -1,
         "[retro-spawn-probe]   REJECT distinctness: group mean vs same-space support centroids = [(1, 0.700)] (any "
         ">= 0.68 blocks; dim=128)"},
        {"one_row_never_attaches", 1, at_cosine(0.73f), at_cosine(0.73f), 30, A::Support, 2,
         "[retro-spawn] new cluster 2 from 2 pending segment candidates (1.00s, EM tick=9)"},
        // Each segment at 0.89 stays below the segment threshold of 0.9; their mean comes closer.
        {"one_row_blocks_from_0_92", 1, blend(axis(0), axis(1), 0.89f), blend(axis(0), axis(2), 0.89f), 10,
         A::Pending, -1,
         "[retro-spawn-probe]   REJECT distinctness: group mean vs same-space support centroids = [(1, 0.940)] (any "
         ">= 0.68 blocks; dim=128)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.clear();
        archive.clear();
        logs.clear();
        // With so few members a lone segment needs 0.85, or 0.90 among the first segments. At 0.73
        // or 0.70 neither segment can move by itself, which leaves the outcome to the cohort.
        support_cluster(3, c.rows);
        pending(c.seq, c.a, 0.5, 100.0);
        // The first segment ends at 100.5, so the gap is 3 s, and together they last 1.0 s.
        // Neither the time limit nor the audio floor decides these cases.
        pending(c.seq + 1, c.b, 0.5, 103.5);
        const auto r = run(nullptr);

        EXPECT_TRUE(logs.contains(c.line)) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
        EXPECT_EQ(authorities(c.seq), std::vector<A>(2, c.want));
        EXPECT_EQ(authorities(c.seq + 1), std::vector<A>(2, c.want));
        for (const auto& e : archive.entries) {
            // Support rows are numbered 1 to 3 at most, so this picks out just the two pending
            // segments.
            if (e.segment_seq >= c.seq) {
                EXPECT_EQ(e.cluster_id, c.cluster);
            }
        }
        ASSERT_EQ(r.reassigns.size(), c.cluster > 0 ? 2u : 0u);
        if (c.want == A::AssignOnly) {
            // An attached cohort reports its cosine to the cluster, unlike a founding one, which
            // reports 1.
            EXPECT_NEAR(r.reassigns[0].confidence, 0.73f, 1e-5);
        }
    }
}

TEST_F(EmCohortTest, LoneFarCandidatesStayPending) {
    test::ScopedSwitches on(&DiarizationSwitches::identity_signal_audit, true);
    pending(40, axis(0), 0.5, 10.0);
    // The gap is only 1.5 s, so time does not separate them; their cosine of 0 does.
    pending(41, axis(1), 0.5, 12.0);
    const auto r = run(nullptr);
    // Each segment is tried as a seed and finds only itself, hence two lines. The `passed_intra=1`
    // below counts the seed.
    EXPECT_EQ(logs.lines_starting("[retro-spawn-probe]   REJECT min_segment_group_size: 1 < 2").size(), 2u);
    EXPECT_TRUE(logs.contains("[retro-spawn-probe]   seed_seq=40 t=10.0-10.5 vs_centroids=[] pair_cosines=[(41, "
                              "0.000)] passed_intra=1"));
    EXPECT_TRUE(r.reassigns.empty());
    EXPECT_TRUE(store.centroids.empty());
    EXPECT_EQ(authorities(40), std::vector<A>(2, A::Pending));
    EXPECT_EQ(authorities(41), std::vector<A>(2, A::Pending));
}

TEST_F(EmCohortTest, CandidatesTooFarApartInTimeFormNoCohort) {
    pending(50, axis(0), 0.5, 10.0);
    // The gap runs from the end of one segment to the start of the next: 10.5 to 19.0 here.
    pending(51, axis(0), 0.5, 10.5 + 8.5);   // a gap of 8.5 s
    pending(52, axis(1), 0.5, 40.0);
    // From 40.5 to 48.5. The limit is inclusive, and the other axis keeps this pair from mixing
    // with the first.
    pending(53, axis(1), 0.5, 40.5 + 8.0);   // exactly 8 s: still one cohort
    const auto r = run(nullptr);
    // Two entries, both from the second pair, also show that segment 51 was left alone.
    ASSERT_EQ(r.reassigns.size(), 2u);
    EXPECT_EQ(r.reassigns[0].segment_seq, 52u);
    EXPECT_EQ(r.reassigns[1].segment_seq, 53u);
    EXPECT_EQ(authorities(50), std::vector<A>(2, A::Pending));
}

}  // namespace
}  // namespace qv::diarization::token_diarize
