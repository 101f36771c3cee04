// The merge judge's verdicts over a pair's ring of windows, and the offline recluster's plans.
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "diarization/identity/identity_vectors.h"
#include "diarization/identity/state/merge_judge.h"
#include "diarization/identity/state/offline_recluster.h"

namespace qv::diarization::wave11 {
namespace {

// ---- Merge judge --------------------------------------------------------------------------

struct Window {
    double cosine;
    double start;
    double end;
};

// One embedding per side whose cosine is the window's.
MergeObservationWindow window_of(const Window& w) {
    // Against the first axis the cosine is simply b[0], and b[1] brings the length to 1: a cosine
    // of 0.6 gives (0.6, 0.8). The cosine must lie within -1 to 1, or the root is NaN. A NaN
    // cosine makes both components NaN, which one of the cases below relies on.
    Embedding b{};
    b[0] = static_cast<float>(w.cosine);
    b[1] = static_cast<float>(std::sqrt(1.0 - w.cosine * w.cosine));
    return {.embeddings_a = {vectors::axis(0)}, .embeddings_b = {b}, .start = w.start, .end = w.end};
}

// Windows 10 s apart, each 10 s long.
std::vector<Window> every_ten_seconds(const std::vector<double>& cosines) {
    // Each window starts where the one before it ends, so three of them span 0 to 30 s without a
    // gap.
    std::vector<Window> out;
    for (std::size_t i = 0; i < cosines.size(); ++i)
        out.push_back({cosines[i], 10.0 * static_cast<double>(i), 10.0 * static_cast<double>(i + 1)});
    return out;
}

MergeVerdict observe_all(MergeJudge& judge, std::int32_t a, std::int32_t b, const std::vector<Window>& windows) {
    // This starting value is returned only for an empty list; otherwise the caller sees the
    // verdict on the last window, and the earlier verdicts are discarded.
    MergeVerdict last = MergeVerdictHold{.a = a, .b = b, .reason = NeedMoreWindows{}};
    for (const auto& w : windows) last = judge.observe(a, b, window_of(w));
    return last;
}

struct JudgeCase {
    const char* name;
    std::vector<Window> windows;
    std::size_t want;   // index into HoldReason, or kMerge
};
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }
// One past the last hold index, so a merge can share a single number range with the hold reasons
// without clashing with any of them.
constexpr std::size_t kMerge = std::variant_size_v<HoldReason>;

// Flattens the verdict to one number, so that a table row can name either a merge or a particular
// reason to hold.
std::size_t outcome(const MergeVerdict& v) {
    if (std::holds_alternative<MergeVerdictMerge>(v)) return kMerge;
    return std::get<MergeVerdictHold>(v).reason.index();
}

class MergeJudgeRing : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(MergeJudgeRing, Verdict) {
    // A new judge for each row keeps windows from one case out of the next, although all rows use
    // the pair 4 and 9.
    MergeJudge judge;
    EXPECT_EQ(outcome(observe_all(judge, 4, 9, GetParam().windows)), GetParam().want);
}

// These must match the order of the alternatives in HoldReason; reordering the variant would make
// the rows below name the wrong reasons. InvalidPair has no constant because it is tested
// separately.
constexpr std::size_t kNeedMore = 0, kMeanBelow = 1, kHighVariance = 2, kDrift = 3, kShortSpan = 4;

// The span runs from the first start to the last end: 14 s is too short and exactly 15 s is
// enough. "spread" has a mean of about 0.957 but still holds because one window lies far off. The
// same three values hold when falling and merge when rising, so only a fall counts as drift. With
// seven windows the fall from 0.96 to 0.93 lies before the last five, which are level, so the pair
// merges. A NaN window is not counted, which leaves two of the three needed.
INSTANTIATE_TEST_SUITE_P(
    Judge, MergeJudgeRing,
    ::testing::Values(
        JudgeCase{"two_windows", every_ten_seconds({0.99, 0.99}), kNeedMore},
        JudgeCase{"three_within_14s", {{0.99, 0, 4}, {0.99, 5, 9}, {0.99, 10, 14}}, kShortSpan},
        JudgeCase{"three_within_15s", {{0.99, 0, 5}, {0.99, 5, 10}, {0.99, 10, 15}}, kMerge},
        JudgeCase{"mean_0_87", every_ten_seconds({0.87, 0.87, 0.87}), kMeanBelow},
        JudgeCase{"spread", every_ten_seconds({0.99, 0.89, 0.99}), kHighVariance},
        JudgeCase{"falling", every_ten_seconds({0.95, 0.94, 0.93}), kDrift},
        JudgeCase{"rising", every_ten_seconds({0.93, 0.94, 0.95}), kMerge},
        JudgeCase{"falling_only_before_the_last_five", every_ten_seconds({0.96, 0.95, 0.93, 0.93, 0.93, 0.93, 0.93}),
                  kMerge},
        JudgeCase{"nan_windows_are_not_evidence", {{vectors::kNaN, 0, 10}, {0.95, 10, 20}, {0.95, 20, 30}}, kNeedMore}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeJudge, InvalidPairsRecordNothing) {
    MergeJudge judge;
    for (auto [a, b] : {std::pair{3, 3}, std::pair{-1, 4}, std::pair{0, 2}, std::pair{4, -1}}) {
        // The window itself is a strong one, so the refusal can come only from the ids: both must
        // be positive and they must differ.
        const auto v = judge.observe(a, b, window_of({0.99, 0, 10}));
        ASSERT_TRUE(std::holds_alternative<MergeVerdictHold>(v));
        EXPECT_TRUE(std::holds_alternative<InvalidPair>(std::get<MergeVerdictHold>(v).reason)) << a << "," << b;
    }
    // A refused pair must not leave an empty ring behind.
    EXPECT_EQ(judge.pair_count(), 0u);
}

TEST(MergeJudge, BothOrdersShareOneRingAndTheLowerIdWins) {
    MergeJudge judge;
    observe_all(judge, 5, 2, every_ten_seconds({0.95, 0.95}));
    // The third window arrives with the ids swapped. It can reach the minimum of three only if it
    // joins the two recorded as (5, 2).
    const auto v = judge.observe(2, 5, window_of({0.95, 20, 30}));
    const auto& merge = std::get<MergeVerdictMerge>(v);
    EXPECT_EQ(merge.a, 2);
    EXPECT_EQ(merge.b, 5);
    EXPECT_EQ(merge.winner, 2);
    EXPECT_EQ(merge.windows, 3u);
    EXPECT_DOUBLE_EQ(merge.span_seconds, 30.0);
    EXPECT_NEAR(merge.mean_cos, 0.95f, 1e-6f);
    EXPECT_EQ(std::get<MergeVerdictMerge>(judge.observe(5, 2, window_of({0.95, 30, 40}))).winner, 2);
    EXPECT_EQ(judge.pair_count(), 1u);
    // Forgetting a pair also ignores the order of its ids.
    judge.forget_pair(5, 2);
    EXPECT_EQ(judge.pair_count(), 0u);
}

TEST(MergeJudge, AnEmptySideJudgesTheRingAsItIs) {
    MergeJudge judge;
    // `embeddings_b` is left empty, so the window yields no cosine and cannot be recorded.
    MergeObservationWindow one_sided{.embeddings_a = {vectors::axis(0)}, .start = 0, .end = 10};
    const auto fresh = std::get<MergeVerdictHold>(judge.observe(4, 9, one_sided));
    const auto& need = std::get<NeedMoreWindows>(fresh.reason);
    EXPECT_EQ(need.have, 0u);
    EXPECT_EQ(need.want, 3u);
    EXPECT_EQ(judge.pair_count(), 0u);

    observe_all(judge, 4, 9, every_ten_seconds({0.95, 0.95, 0.95}));
    // Neither side has embeddings here, so the verdict rests on the three windows already held,
    // and the count below stays at 3.
    EXPECT_TRUE(std::holds_alternative<MergeVerdictMerge>(judge.observe(4, 9, {.start = 30, .end = 40})));
    EXPECT_EQ(judge.observation_count(), 3u);
}

TEST(MergeJudge, TheSeventeenthWindowPushesOutTheFirst) {
    MergeJudge judge;
    // One window at 0.5 and fifteen at 0.95 fill the ring exactly. Their mean is about 0.92, but
    // the single outlier keeps the variance high.
    std::vector<double> cosines{0.5};
    cosines.insert(cosines.end(), 15, 0.95);
    EXPECT_EQ(outcome(observe_all(judge, 4, 9, every_ten_seconds(cosines))), kHighVariance);
    // The ring keeps 16 windows, so this one displaces the 0.5 at 0 to 10 s. What remains is level
    // and runs from 10 to 170 s, hence the span of 160.
    const auto v = judge.observe(4, 9, window_of({0.95, 160, 170}));
    ASSERT_TRUE(std::holds_alternative<MergeVerdictMerge>(v));
    EXPECT_EQ(std::get<MergeVerdictMerge>(v).windows, 16u);
    EXPECT_DOUBLE_EQ(std::get<MergeVerdictMerge>(v).span_seconds, 160.0);
}

// ---- Offline recluster --------------------------------------------------------------------

ClusterSnapshot cluster(std::int32_t id, const Embedding& centroid, std::uint32_t members = 5,
                        LabelConfidence label = LabelConfidence::Provisional) {
    // Five members and a provisional label are enough to take part in a merge, so a case changes
    // only the property it is about.
    return {.cluster_id = id, .centroid = centroid, .member_count = members, .label = label};
}

// Clusters with the given ids whose centroids are all pairwise at `cosine`.
std::vector<ClusterSnapshot> clusters_at(const std::vector<std::int32_t>& ids, double cosine) {
    const auto v = vectors::all_at(ids.size(), cosine);
    std::vector<ClusterSnapshot> out;
    for (std::size_t i = 0; i < ids.size(); ++i) out.push_back(cluster(ids[i], v[i]));
    return out;
}

struct Proposal {
    // Order matters, because the defaulted comparison compares the lists element by element.
    std::vector<std::int32_t> survivors;
    std::int32_t loser;
    bool operator==(const Proposal&) const = default;
};
void PrintTo(const Proposal& p, std::ostream* os) {
    *os << "loser " << p.loser << " into [";
    for (auto s : p.survivors) *os << s << " ";
    *os << "]";
}

std::vector<Proposal> proposals(ReclusterSnapshot snapshot, ReclusterTrigger trigger) {
    std::vector<Proposal> out;
    // The loop's reference to `merges` keeps the whole temporary plan alive until the loop ends.
    // The plan's order is preserved, so the tests check that as well.
    for (const auto& m : OfflineRecluster::plan(std::move(snapshot), trigger).merges)
        out.push_back({m.survivors, m.loser});
    return out;
}

struct PlanCase {
    const char* name;
    std::vector<ClusterSnapshot> clusters;
    ReclusterTrigger trigger;
    std::vector<Proposal> want;
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

// Takes the list by value and leaves the centroids alone, so calls can be nested to alter several
// clusters without changing how close they are.
std::vector<ClusterSnapshot> changed(std::vector<ClusterSnapshot> c, std::size_t i, std::int32_t id,
                                     std::uint32_t members, LabelConfidence label) {
    c[i].cluster_id = id;
    c[i].member_count = members;
    c[i].label = label;
    return c;
}

constexpr auto kPeriodic = ReclusterTrigger::Periodic;
constexpr auto kSessionEnd = ReclusterTrigger::SessionEnd;
constexpr auto kLocked = LabelConfidence::Locked;
constexpr auto kProvisional = LabelConfidence::Provisional;

class ReclusterPlanCase : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ReclusterPlanCase, Proposals) {
    EXPECT_EQ(proposals({GetParam().clusters}, GetParam().trigger), GetParam().want);
}

// The first cases sit at 0.99, so it is the member count, the id or the two locks that prevents
// the merge, not the distance. A locked 7 wins over a lower 3; without a lock the lower id wins. A
// cosine of 0.89 is enough at session end but not for a periodic run, and 0.81 is too low even
// then. In "chain", 2 first joins 1, and 3 then joins that group, so its survivors list names
// both.
INSTANTIATE_TEST_SUITE_P(
    Plan, ReclusterPlanCase,
    ::testing::Values(
        PlanCase{"empty", {}, kSessionEnd, {}},
        PlanCase{"two_members", changed(clusters_at({1, 2}, 0.99), 1, 2, 2, kProvisional), kSessionEnd, {}},
        PlanCase{"id_zero", changed(clusters_at({1, 2}, 0.99), 1, 0, 9, kProvisional), kSessionEnd, {}},
        PlanCase{"id_minus_one", changed(clusters_at({1, 2}, 0.99), 1, -1, 9, kProvisional), kSessionEnd, {}},
        PlanCase{"both_locked", changed(changed(clusters_at({1, 2}, 0.99), 0, 1, 5, kLocked), 1, 2, 5, kLocked),
                 kSessionEnd, {}},
        PlanCase{"locked_wins", changed(clusters_at({7, 3}, 0.95), 0, 7, 5, kLocked), kPeriodic, {{{7}, 3}}},
        PlanCase{"lower_id_wins", clusters_at({7, 3}, 0.95), kPeriodic, {{{3}, 7}}},
        PlanCase{"periodic_0_89", clusters_at({1, 2}, 0.89), kPeriodic, {}},
        PlanCase{"session_end_0_89", clusters_at({1, 2}, 0.89), kSessionEnd, {{{1}, 2}}},
        PlanCase{"session_end_0_81", clusters_at({1, 2}, 0.81), kSessionEnd, {}},
        PlanCase{"chain", clusters_at({1, 2, 3}, 0.95), kPeriodic, {{{1}, 2}, {{1, 2}, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OfflineRecluster, PeriodicLooksAtTheEightClosestOnly) {
    // Twelve separate pairs (ids 2k+1, 2k+2), the k-th at cosine 0.905 + 0.008k.
    const std::size_t n = 24;
    // Clusters of different pairs are at cosine 0, so no group can grow beyond its own two
    // members.
    std::vector<std::vector<double>> gram(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) gram[i][i] = 1.0;
    for (std::size_t k = 0; k < 12; ++k) gram[2 * k][2 * k + 1] = gram[2 * k + 1][2 * k] = 0.905 + 0.008 * k;
    const auto v = vectors::with_cosines(gram);
    ReclusterSnapshot snapshot;
    for (std::size_t i = 0; i < n; ++i) snapshot.clusters.push_back(cluster(static_cast<std::int32_t>(i + 1), v[i]));

    std::vector<Proposal> want;
    // The closest pair comes first: k = 11 gives 24 into 23 at 0.993, and k = 4 gives 10 into 9 at
    // 0.937. That makes eight proposals, and the four weaker pairs are left out.
    for (std::int32_t k = 11; k >= 4; --k) want.push_back({{2 * k + 1}, 2 * k + 2});
    EXPECT_EQ(proposals(snapshot, kPeriodic), want);
    // The session-end run has no such limit and proposes all twelve pairs.
    EXPECT_EQ(proposals(snapshot, kSessionEnd).size(), 12u);
    const auto plan = OfflineRecluster::plan(snapshot, kPeriodic);
    EXPECT_NEAR(plan.merges.front().cosine, 0.993f, 1e-5f);
    EXPECT_EQ(plan.merges.front().min_member_count, 5u);
}

}  // namespace
}  // namespace qv::diarization::wave11
