// The token embedding archive: eviction by age with support folded into retired summaries, and
// re-keying after merges.
#include "diarization/tokens/token_embedding_archive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "diarization/diarization_switches.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"

namespace qv::diarization {
namespace token_embedding_archive_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Vec = std::vector<float>;
using A = IdentityAuthority;

// A support token of cluster 1 by default keeps its two-value embedding {1, 2} and belongs to
// segment 1, so a test spells out only what it varies. The start is derived from the end, so a NaN
// end gives a NaN start as well.
ArchivedToken token(std::int32_t cluster, double end, A authority = A::Support, Vec embedding = {1.0f, 2.0f},
                    std::uint32_t seg = 1) {
    return {.embedding = std::move(embedding), .start_secs = end - 0.2, .end_secs = end, .segment_seq = seg,
            .cluster_id = cluster, .authority = authority};
}

// Collects the end times in stored order, which lets a test check that pruning kept the survivors
// in their original sequence as well as which ones survived.
std::vector<double> ends(const TokenEmbeddingArchive& a) {
    std::vector<double> out;
    for (const auto& e : a.entries) out.push_back(e.end_secs);
    return out;
}

// Builds a summary through fold_embedding instead of setting its fields, so count, sum and mean
// agree with each other in the merge tests.
RetiredSupportSummary summary_of(std::initializer_list<Vec> embeddings) {
    RetiredSupportSummary s;
    for (const auto& e : embeddings) s.fold_embedding(e);
    return s;
}

// How the switch's text reads is the start-up reader's table.
TEST(TokenEmbeddingArchive, TheEvictionSwitchGatesPruning) {
    for (const bool evicts : {false, true}) {
        SCOPED_TRACE(evicts);
        test::ScopedSwitches env(&DiarizationSwitches::archive_evict, evicts);
        TokenEmbeddingArchive a;
        // With a window of 10 at time 100 the cutoff is 90, so this token, ending at 1, is well
        // past it. Only the switch can decide whether it goes.
        a.entries.push_back(token(1, 1.0));
        EXPECT_EQ(a.prune_older_than(10.0, 100.0), evicts ? 1u : 0u);
        EXPECT_EQ(a.entries.size(), evicts ? 0u : 1u);
    }
}

TEST(TokenEmbeddingArchive, ABadWindowOrClockPrunesNothing) {
    test::ScopedSwitches<DiarizationSwitches> env{DiarizationSwitches{}};
    struct Case {
        const char* name;
        double window, now;
    };
    // The one entry is old enough to go under a sound window, so a count of 0 has to come from
    // refusing the inputs. Taken at face value, a zero window would put the cutoff at 100 and an
    // infinite clock would put it at infinity; both lie after the entry's end at 1.
    for (const auto& c : std::vector<Case>{{"zero_window", 0.0, 100.0},
                                           {"negative_window", -5.0, 100.0},
                                           {"infinite_window", kInf, 100.0},
                                           {"nan_window", kNaN, 100.0},
                                           {"nan_now", 10.0, kNaN},
                                           {"infinite_now", 10.0, kInf}}) {
        SCOPED_TRACE(c.name);
        TokenEmbeddingArchive a;
        a.entries.push_back(token(1, 1.0));
        EXPECT_EQ(a.prune_older_than(c.window, c.now), 0u);
        EXPECT_EQ(a.entries.size(), 1u);
        EXPECT_TRUE(a.retired.empty());
    }
}

TEST(TokenEmbeddingArchive, PruningFoldsAgedSupportAndKeepsWhatHasNoClockOrNoIdentity) {
    test::ScopedSwitches<DiarizationSwitches> env{DiarizationSwitches{}};
    TokenEmbeddingArchive a;
    // Signals are stored by segment, not by token. Only segment 1 has them here, so the folded
    // token from segment 2 tests that a missing F0 or profile leaves the summary's earlier one in
    // place.
    a.segment_f0[1] = 130.0f;
    SegmentSignalProfile profile;
    profile.n_frames_aggregated = 42;
    a.segment_profiles[1] = profile;
    // Window 180 at 200: the cutoff is 20.
    a.entries = {
        token(3, 20.0),                                // exactly at the cutoff: folded
        token(3, 20.001),                              // just after: kept
        token(3, 5.0, A::Pending),                     // pending: kept
        token(-1, 5.0),                                // no cluster: kept
        token(0, 5.0),                                 // cluster 0: kept
        token(3, kNaN),                                // no clock: kept
        token(3, 5.0, A::AssignOnly),                  // dropped unfolded
        token(3, 5.0, A::Reject),                      // dropped unfolded
        token(4, 5.0, A::Support, {}),                 // nothing to fold
        token(3, 10.0, A::Support, {3.0f, 4.0f}, 2),   // folded, segment 2 has no F0 or profile
    };
    // The return value counts entries removed, not entries folded: two are folded, and the
    // AssignOnly, Reject and empty-embedding ones leave without a trace.
    EXPECT_EQ(a.prune_older_than(180.0, 200.0), 5u);
    const auto kept = ends(a);
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept[0], 20.001);
    EXPECT_EQ(kept[1], 5.0);
    // Three of the survivors end at 5, so the end time cannot tell them apart; the cluster id
    // shows which entry sits at this position.
    EXPECT_EQ(a.entries[2].cluster_id, -1);
    EXPECT_EQ(a.entries[3].cluster_id, 0);
    EXPECT_TRUE(std::isnan(kept[4]));

    // One summary only: cluster 4 lost its single entry, but an empty embedding must not leave a
    // hollow summary behind.
    ASSERT_EQ(a.retired.size(), 1u);
    const auto& s = a.retired.at(3);
    EXPECT_EQ(s.count, 2u);
    // The sum of {1, 2} and {3, 4} is {4, 6}, and dividing by the count of 2 gives the mean {2,
    // 3}. The dropped AssignOnly and Reject tokens of the same cluster would have shifted both.
    EXPECT_EQ(s.embedding_sum, (Vec{4.0f, 6.0f}));
    EXPECT_EQ(s.mean, (Vec{2.0f, 3.0f}));
    EXPECT_EQ(s.f0, 130.0f);
    ASSERT_TRUE(s.profile);
    EXPECT_EQ(s.profile->n_frames_aggregated, 42u);
}

// The first embedding folded fixes the summary's length. Later ones of another length, or with no
// values, must change neither the count nor the sum, or the mean would be divided by embeddings it
// does not contain. The 128-value vector that follows is still accepted: (1 + 2) / 2 = 1.5.
TEST(TokenEmbeddingArchive, FoldingSkipsEmptyAndMismatchedEmbeddings) {
    RetiredSupportSummary s;
    s.fold_embedding(Vec(128, 1.0f));
    s.fold_embedding(Vec(64, 1.0f));
    s.fold_embedding({});
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.embedding_sum, Vec(128, 1.0f));
    s.fold_embedding(Vec(128, 2.0f));
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(s.mean, Vec(128, 1.5f));
}

TEST(TokenEmbeddingArchive, MergedSummariesOfOneLengthPoolAndOfTwoLengthsKeepTheLarger) {
    struct Case {
        const char* name;
        std::size_t dim_into, dim_from;
        std::uint64_t want_count;
        Vec want_mean_head;
    };
    // Summary 2 holds 3 embeddings of 1.0, summary 4 holds 5 of 2.0 (or 3.0 in the other length).
    for (const auto& c : std::vector<Case>{{"same_length", 8, 8, 8, {1.625f}},
                                           {"other_length_larger_from", 8, 4, 5, {3.0f}}}) {
        SCOPED_TRACE(c.name);
        TokenEmbeddingArchive a;
        const float from_value = c.dim_from == c.dim_into ? 2.0f : 3.0f;
        a.retired[2] = summary_of({Vec(c.dim_into, 1.0f), Vec(c.dim_into, 1.0f), Vec(c.dim_into, 1.0f)});
        a.retired[4] = summary_of({Vec(c.dim_from, from_value), Vec(c.dim_from, from_value), Vec(c.dim_from, from_value),
                                   Vec(c.dim_from, from_value), Vec(c.dim_from, from_value)});
        // A pair reads from, then to: cluster 4 is absorbed and its key disappears, while 2
        // survives.
        a.apply_merge_map(std::vector<ClusterMerge>{{4, 2}});
        ASSERT_EQ(a.retired.size(), 1u);
        const auto& s = a.retired.at(2);
        EXPECT_EQ(s.count, c.want_count);
        ASSERT_FALSE(s.mean.empty());
        EXPECT_FLOAT_EQ(s.mean[0], c.want_mean_head[0]);
    }
    // Into the larger one of another length: the smaller is dropped whole.
    TokenEmbeddingArchive a;
    a.retired[2] = summary_of({Vec(4, 1.0f), Vec(4, 1.0f), Vec(4, 1.0f), Vec(4, 1.0f), Vec(4, 1.0f)});
    a.retired[4] = summary_of({Vec(8, 2.0f), Vec(8, 2.0f), Vec(8, 2.0f)});
    // F0 is carried over separately from the embeddings: the absorbed side loses its three vectors
    // here, yet its F0 still reaches the surviving summary.
    a.retired[4].f0 = 110.0f;
    a.apply_merge_map(std::vector<ClusterMerge>{{4, 2}});
    EXPECT_EQ(a.retired.at(2).count, 5u);
    EXPECT_EQ(a.retired.at(2).mean, Vec(4, 1.0f));
    EXPECT_EQ(a.retired.at(2).f0, 110.0f) << "the absorbed summary's F0 is the later one";
}

TEST(TokenEmbeddingArchive, AMergeReKeysOnlyTheMergedClusterOnceWithoutFollowingChains) {
    TokenEmbeddingArchive a;
    a.entries = {token(4, 1.0), token(2, 2.0), token(5, 3.0), token(-1, 4.0)};
    // Cluster 2 has an entry but no summary, so the merge has to move summary 4 to the new key,
    // not pool it with an existing one. The two means point along different axes, which makes a
    // mix-up visible.
    a.retired[4] = summary_of({{1.0f, 0.0f}});
    a.retired[5] = summary_of({{0.0f, 1.0f}});
    a.apply_merge_map(std::vector<ClusterMerge>{{4, 2}});
    std::vector<std::int32_t> clusters;
    for (const auto& e : a.entries) clusters.push_back(e.cluster_id);
    EXPECT_EQ(clusters, (std::vector<std::int32_t>{2, 2, 5, -1}));
    ASSERT_EQ(a.retired.size(), 2u);
    EXPECT_EQ(a.retired.at(2).mean, (Vec{1.0f, 0.0f}));
    EXPECT_EQ(a.retired.at(5).mean, (Vec{0.0f, 1.0f}));

    // A later pair for the same cluster wins; 2 -> 1 is not applied to what just became 2.
    a.apply_merge_map(std::vector<ClusterMerge>{{5, 9}, {5, 2}, {2, 1}});
    clusters.clear();
    for (const auto& e : a.entries) clusters.push_back(e.cluster_id);
    EXPECT_EQ(clusters, (std::vector<std::int32_t>{1, 1, 2, -1}));
    EXPECT_EQ(a.retired.at(1).count, 1u);
    EXPECT_EQ(a.retired.at(2).count, 1u);

    // An empty map is a valid call and leaves the summaries as they are.
    a.apply_merge_map({});
    EXPECT_EQ(a.retired.size(), 2u);
}

TEST(TokenEmbeddingArchive, EveryTwoHundredFiftySixthAppendPrunesAtItsEndTime) {
    test::ScopedSwitches<DiarizationSwitches> env{DiarizationSwitches{}};
    TokenEmbeddingArchive a;
    // The first 255 appends only count. Each returns 0, because append reports how many entries it
    // pruned.
    for (int i = 0; i < 255; ++i) EXPECT_EQ(a.append(token(1, 1.0)), 0u);
    EXPECT_EQ(a.pushes_since_prune, 255u);
    // The 256th ends at 200: everything that ended by 20 goes.
    EXPECT_EQ(a.append(token(1, 200.0)), 255u);
    EXPECT_EQ(a.pushes_since_prune, 0u);
    // The token that triggers the prune is already stored and supplies the clock, so it survives
    // its own pass while the 255 older ones are folded into the summary of cluster 1.
    EXPECT_EQ(ends(a), std::vector<double>{200.0});
    EXPECT_EQ(a.retired.at(1).count, 255u);

    // With no finite end time the counter still restarts, but nothing is pruned.
    for (int i = 0; i < 255; ++i) a.append(token(1, 1.0));
    EXPECT_EQ(a.append(token(1, kNaN)), 0u);
    EXPECT_EQ(a.pushes_since_prune, 0u);
    // The survivor of the first round, 255 new tokens and the one without a clock: 1 + 255 + 1 =
    // 257. Because the counter restarts anyway, the next attempt comes a full 256 appends later
    // and not on the very next token.
    EXPECT_EQ(a.entries.size(), 257u);
}

TEST(TokenEmbeddingArchive, ClearEmptiesEverything) {
    TokenEmbeddingArchive a;
    // Uses append so that the counter stands at 1 before clear; a direct push into the entries
    // would leave it at 0 and the last check would prove nothing.
    a.append(token(1, 1.0));
    a.segment_f0[1] = 120.0f;
    a.segment_profiles[1] = {};
    a.retired[1] = summary_of({{1.0f}});
    a.clear();
    EXPECT_TRUE(a.entries.empty());
    EXPECT_TRUE(a.segment_f0.empty());
    EXPECT_TRUE(a.segment_profiles.empty());
    EXPECT_TRUE(a.retired.empty());
    EXPECT_EQ(a.pushes_since_prune, 0u);
}

}  // namespace token_embedding_archive_test
}  // namespace qv::diarization
