// The identity aggregator's periodic work: the cadences of the recluster plan and the merge
// observation, the offload workers, the merge gate and verdict lines, enacted merges and their
// chains, the two switches and the end of a session.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <ostream>
#include <string>
#include <vector>

#include "diarization/diarization_switches.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"
#include "wave11_fixture.h"

namespace qv::diarization::wave11 {
namespace wave11_periodic_test {

using namespace fixture;
using vectors::axis;

// Counts the plans and the cluster ids each one saw; yields while `yield` is set.
struct PlanProbe {
    // Atomic because a planner can run on a worker thread while the test polls the count.
    std::atomic<int> calls{0};
    std::atomic<bool> yield{false};
    std::vector<std::vector<std::int32_t>> seen;   // written by one plan at a time

    // Both callbacks capture `this`, so the aggregator must not call them once the probe has gone
    // out of scope.
    Wave11Options options() {
        return {.should_yield = [this] { return yield.load(); },
                .planner = [this](ReclusterSnapshot s, ReclusterTrigger t) {
                    // The ids are copied out first because the snapshot is moved into the real
                    // planner below.
                    std::vector<std::int32_t> ids;
                    for (const auto& c : s.clusters) ids.push_back(c.cluster_id);
                    // Stored before the count goes up, so a test that has seen calls == n may read
                    // seen[n - 1].
                    seen.push_back(ids);
                    ++calls;
                    // The real plan still runs, so its proposals reach the aggregator as they
                    // would without the probe.
                    return OfflineRecluster::plan(std::move(s), t);
                }};
    }
};

struct Wave11Periodic : Wave11Test {
    // Clusters 1 and 2 on their own axes, each with one archived (accepted) utterance.
    void two_observable_clusters() {
        // Has to come first: the utterances of found() cite signal 1, which is the session start
        // recorded here.
        standard_signals();
        ASSERT_TRUE(found(axis(20), 1));
        ASSERT_TRUE(found(axis(21), 11));
        // A window for a pair needs embeddings on both sides, so each cluster gets one more
        // utterance after its three founders. The two axes are orthogonal, so the pair never looks
        // like one voice.
        ASSERT_TRUE(say(axis(20), 20, 21));
        ASSERT_TRUE(say(axis(21), 22, 23));
    }

    // Clusters 2 (at 0 degrees) and 3 (at 32 degrees) that the accepted utterances pull to within
    // a cosine of 0.9, each with a fingerprint of four samples of the same voice; cluster 1 sits
    // apart.
    void two_converging_clusters() {
        standard_signals();
        ASSERT_TRUE(found(axis(30), 1));
        ASSERT_TRUE(found(plane(0), 11));
        ASSERT_TRUE(found(plane(32), 21));
        // 14 degrees is 14 away from cluster 2 and 18 from cluster 3 (cosines 0.970 and 0.951), so
        // these join 2 and drag it towards 3. Four fingerprints per cluster are needed because the
        // merge gate refuses three.
        for (int i = 0; i < 4; ++i) ASSERT_EQ(owner_of(say(plane(14), 30 + i, 30.5 + i, voice(150))), 2);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(owner_of(say(plane(20), 40 + i, 40.5 + i, voice(150))), 3);
        // The founders' cosine was cos 32 = 0.848. Reaching 0.9 means the centroids are now less
        // than 26 degrees apart. Ids follow the founding order, so indexes 1 and 2 are clusters 2
        // and 3.
        ASSERT_GE(dot(agg->clusters()[1].centroid, agg->clusters()[2].centroid), 0.9f);
    }
};

// Drives the clock by hand through tick(). Both cadences count from the previous run, not from a
// fixed grid, and a plan that yields is not counted as run.
TEST_F(Wave11Periodic, ObservationEveryTenSecondsPlanEveryNinetyUnlessYielding) {
    PlanProbe probe;
    open(probe.options());
    two_observable_clusters();
    // The log keeps growing through the test, so this is a running total: it rises by one for each
    // observation that judged the pair.
    const auto holds = [&] { return lines_with("[wave11-merge] HOLD-windows pair=(1,2)"); };
    agg->tick(5);
    EXPECT_EQ(holds(), 0u);
    agg->tick(11);
    EXPECT_EQ(holds(), 1u);
    // An observation adds one window to the pair, and no mean or spread is judged before there are
    // three.
    EXPECT_TRUE(log.contains("[wave11-merge] HOLD-windows pair=(1,2) have=1 want=3"));
    // Four seconds after the run at 11, so nothing is due; 21 is exactly ten after it and runs.
    agg->tick(15);
    EXPECT_EQ(holds(), 1u);
    agg->tick(21);
    EXPECT_EQ(holds(), 2u);

    agg->tick(89.9);
    EXPECT_EQ(probe.calls, 0);
    probe.yield = true;
    agg->tick(90);
    agg->tick(95);
    EXPECT_EQ(probe.calls, 0) << "the plan gives way to the model";
    // The time stays at 0 while the plan yields, so it remains due and runs at the first tick that
    // finds the model idle, 96, instead of waiting another ninety seconds.
    EXPECT_EQ(agg->last_plan_time(), 0.0);
    probe.yield = false;
    agg->tick(96);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(agg->last_plan_time(), 96.0);
    // 89 s after the plan at 96, one short of the interval. A grid of multiples of 90 would
    // already have fired at 180.
    agg->tick(185);
    EXPECT_EQ(probe.calls, 1);
    agg->tick(186);
    EXPECT_EQ(probe.calls, 2);
}

TEST_F(Wave11Periodic, OffloadRunsOneWorkerOfEachKindAtATime) {
    // Set before open(), because the aggregator built in SetUp() started with the default
    // switches.
    test::ScopedSwitches offload(&DiarizationSwitches::wave11_offload, true);
    std::latch release(1);
    std::atomic<int> calls{0};
    open({.planner = [&](ReclusterSnapshot s, ReclusterTrigger t) {
        // The first plan parks on the latch, which keeps its worker busy for as long as the test
        // needs; later plans pass straight through.
        if (++calls == 1) release.wait();
        return OfflineRecluster::plan(std::move(s), t);
    }});
    ASSERT_TRUE(agg->offloads());
    two_observable_clusters();

    agg->tick(11);
    // The time is booked when the worker is sent off, not when its result arrives, so later ticks
    // do not send a second one for the same interval.
    EXPECT_EQ(agg->last_observation_time(), 11.0) << "dispatched";
    EXPECT_TRUE(test::wait_until([&] {
        // A finished worker's result is picked up by a later tick, hence the ticking inside the
        // wait. Time stands at 12, one second after the dispatch, so the repeated ticks start no
        // new observation and the count stays at 1.
        agg->tick(12);
        return lines_with("[wave11-merge] HOLD-windows pair=(1,2)") == 1;
    })) << "the windows came back and were judged under the caller's lock";

    agg->tick(90);
    // Once the count is 1 the worker is inside the planner and blocked, so the next tick is
    // certain to meet a busy worker.
    ASSERT_TRUE(test::wait_until([&] { return calls == 1; }));
    // Ninety seconds have passed, so the plan is due by the clock and the running worker is what
    // holds it back.
    agg->tick(180);
    EXPECT_EQ(agg->last_plan_time(), 90.0) << "no second worker while the first is busy";
    release.count_down();
    EXPECT_TRUE(test::wait_until([&] {
        // 181 is 91 s after the dispatch at 90. The ticks repeat until one collects the first plan
        // and sends the second, which books 181.
        agg->tick(181);
        return agg->last_plan_time() == 181.0;
    })) << "the next dispatch follows the first result";
    // The time is booked before the worker reaches the planner, so the second call has to be
    // waited for separately.
    EXPECT_TRUE(test::wait_until([&] { return calls == 2; }));
    agg.reset();   // joins the workers before the planner's captures go
}

// ---- Merge verdicts and the gate ------------------------------------------------------------

struct GateCase {
    const char* name;
    std::vector<LiveCluster> clusters;
    // The mean cosine handed to the gate. The clusters built here have no centroids of their own
    // set, so this number alone stands for how alike they sound.
    float cosine;
    bool accepted;
    // The complete log output of one gate call.
    const char* line;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name; without it a
// failure would dump the struct's bytes.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class MergeGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(MergeGate, WinnerTwoLoserFive) {
    const auto& c = GetParam();
    test::LogCapture log(true);
    EXPECT_EQ(Wave11Diarizer::live_merge_multimodal_accepts(c.clusters, 2, 5, c.cosine), c.accepted);
    // Comparing the whole log also proves that the gate writes exactly one line per decision.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(
    Clusters, MergeGate,
    ::testing::Values(
        GateCase{"missing_winner", {cluster(5, 10)}, 0.95f, false,
                 "[wave11-merge-gate] HOLD winner=2 loser=5 missing winner centroid"},
        GateCase{"missing_loser", {cluster(2, 10)}, 0.95f, false,
                 "[wave11-merge-gate] HOLD winner=2 loser=5 missing loser centroid"},
        GateCase{"winner_without_fingerprint", {cluster(2, std::nullopt), cluster(5, 10)}, 0.95f, false,
                 "[wave11-merge-gate] HOLD winner=2 loser=5 no winner multimodal support"},
        GateCase{"loser_without_fingerprint", {cluster(2, 10), cluster(5, std::nullopt)}, 0.95f, false,
                 "[wave11-merge-gate] HOLD winner=2 loser=5 no loser multimodal support"},
        GateCase{"loser_of_three_samples", {cluster(2, 10), cluster(5, 3)}, 0.95f, false,
                 "[wave11-merge-gate] HOLD winner=2 loser=5 unreliable multimodal support winner_n=10 loser_n=3"},
        GateCase{"winner_of_three_samples", {cluster(5, 10), cluster(2, 3)}, 0.95f, false,
                 "[wave11-merge-gate] HOLD winner=2 loser=5 unreliable multimodal support winner_n=3 loser_n=10"},
        GateCase{"same_voice", {cluster(2, 10), cluster(5, 4)}, 0.95f, true,
                 "[wave11-merge-gate] ACCEPT winner=2 loser=5 mean_cos=0.950 forward=StrongAccept "
                 "reverse=StrongAccept"},
        GateCase{"same_voice_near_miss", {cluster(2, 10), cluster(5, 4)}, 0.85f, true,
                 "[wave11-merge-gate] ACCEPT winner=2 loser=5 mean_cos=0.850 forward=CorroborateAccept "
                 "reverse=CorroborateAccept"},
        GateCase{"pitch_apart", {cluster(2, 10, 150.0f), cluster(5, 10, 250.0f)}, 0.95f, false,
                 "[wave11-merge-gate] HOLD winner=2 loser=5 mean_cos=0.950 forward=Veto reverse=Veto"}),
    [](const auto& info) { return std::string(info.param.name); });

struct VerdictCase {
    const char* name;
    MergeVerdict verdict;
    const char* line;
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class MergeVerdictLines : public ::testing::TestWithParam<VerdictCase> {};

// A hold returns nothing and ends there: the single expected line shows that the gate was not
// asked.
TEST_P(MergeVerdictLines, HoldsAreOnlyLogged) {
    test::LogCapture log(true);
    // Ten samples each of the same voice would satisfy the gate at a high cosine, so a refusal
    // here comes from the verdict itself.
    const std::vector<LiveCluster> clusters = {cluster(2, 10), cluster(5, 10)};
    // The pair is passed as (5, 2) and logged in that order; it is not sorted by id.
    EXPECT_FALSE(Wave11Diarizer::handle_merge_verdict(clusters, 5, 2, GetParam().verdict));
    EXPECT_EQ(log.lines(), std::vector<std::string>{GetParam().line});
}

// The values have more digits than the log keeps: 0.8123 prints as 0.812, 0.0512 as 0.051 and
// 12.34 as 12.3. InvalidPair has no tag of its own and goes out as a plain HOLD with a reason.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, MergeVerdictLines,
    ::testing::Values(
        VerdictCase{"windows", MergeVerdictHold{5, 2, NeedMoreWindows{1, 3}},
                    "[wave11-merge] HOLD-windows pair=(5,2) have=1 want=3"},
        VerdictCase{"mean", MergeVerdictHold{5, 2, MeanBelowThreshold{0.8123f}},
                    "[wave11-merge] HOLD-mean pair=(5,2) mean_cos=0.812"},
        VerdictCase{"variance", MergeVerdictHold{5, 2, HighVariance{0.0512f}},
                    "[wave11-merge] HOLD-var pair=(5,2) std=0.051"},
        VerdictCase{"drift", MergeVerdictHold{5, 2, DriftDetected{}}, "[wave11-merge] HOLD-drift pair=(5,2)"},
        VerdictCase{"span", MergeVerdictHold{5, 2, ShortEvidenceSpan{12.34}},
                    "[wave11-merge] HOLD-span pair=(5,2) have=12.3s"},
        VerdictCase{"invalid", MergeVerdictHold{5, 2, InvalidPair{}},
                    "[wave11-merge] HOLD pair=(5,2) reason=InvalidPair"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeVerdictMergeLine, NamesTheLoserAndAsksTheGate) {
    test::LogCapture log(true);
    // The verdict names just the winner. The loser is the other id of the pair, here 5, although
    // it comes first.
    const MergeVerdict merge = MergeVerdictMerge{.a = 5, .b = 2, .winner = 2, .mean_cos = 0.95f, .std_cos = 0.01f,
                                                 .windows = 3, .span_seconds = 20};
    // The vectors agree but cluster 5 has no fingerprint, so the gate overrules the verdict. The
    // MERGE line is logged before the gate is asked, so on its own it does not mean that a merge
    // follows.
    EXPECT_FALSE(Wave11Diarizer::handle_merge_verdict(std::vector{cluster(2, 10), cluster(5, std::nullopt)}, 5, 2, merge));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[wave11-merge] MERGE pair=(5,2) winner=2 loser=5 mean_cos=0.950 std=0.010 windows=3",
                               "[wave11-merge-gate] HOLD winner=2 loser=5 no loser multimodal support"}));
    // The same verdict with four samples on the losing side passes the gate, and the answer
    // carries the verdict's mean cosine on to the caller.
    const auto accepted = Wave11Diarizer::handle_merge_verdict(std::vector{cluster(2, 10), cluster(5, 4)}, 5, 2, merge);
    ASSERT_TRUE(accepted);
    EXPECT_EQ((std::pair{accepted->winner, accepted->loser}), (std::pair{2, 5}));
    EXPECT_FLOAT_EQ(accepted->cosine, 0.95f);
}

TEST(PreparedWindows, OnePerPairWithEmbeddingsOnBothSides) {
    // Cluster 2 is listed among the ids below but has no embeddings here. Four ids make six pairs;
    // the three that include 2 drop out.
    const std::map<std::int32_t, std::vector<Embedding>> embeddings = {
        {1, {axis(1)}}, {3, {axis(3), axis(4)}}, {4, {axis(4)}}};
    const auto windows = Wave11Diarizer::build_windows_from_snapshot({1, 2, 3, 4}, embeddings, 80, 90);
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    for (const auto& w : windows) pairs.emplace_back(w.a, w.b);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 3}, {1, 4}, {3, 4}}));
    // Window 1 is the pair (1, 4) with one embedding a side; window 2 is (3, 4), where cluster 3
    // brings both of its own.
    EXPECT_EQ(windows[1].window.embeddings_b.size(), 1u);
    EXPECT_EQ(windows[1].window.embeddings_a.size(), 1u);
    EXPECT_EQ(windows[2].window.embeddings_a.size(), 2u);
    EXPECT_EQ((std::pair{windows[0].window.start, windows[0].window.end}), (std::pair{80.0, 90.0}));
}

// ---- Enacted merges -------------------------------------------------------------------------

TEST_F(Wave11Periodic, AnEnactedMergeRepointsTheHistoryAndLeavesLaterPlans) {
    PlanProbe probe;
    open(probe.options());
    standard_signals();
    // Cluster k + 1 is founded from 1 + 10k on, so cluster 5 owns the utterances at 41, 43 and 45
    // s.
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(found(axis(30 + k), 1 + 10 * k));
    // Empties the stream, so that what is read later comes from the merge below.
    merge_events();

    // Called directly, with no windows and no gate: these clusters have no fingerprints and the
    // gate would refuse them.
    agg->enact_merge(2, 5, 0.93f, 50);
    for (const auto& r : agg->history_overlapping(41, 46)) EXPECT_EQ(r.cluster_id, 2);
    const auto merges = merge_events();
    ASSERT_EQ(merges.size(), 1u);
    // Cluster 5's history holds two ranges: 41 to 45, which ends where its third founder starts,
    // and 45 to 46, the third founder itself.
    EXPECT_EQ(merges[0].redirected_ranges, (std::vector<std::pair<double, double>>{{41, 45}, {45, 46}}));
    EXPECT_EQ((std::pair{merges[0].winner, merges[0].loser}), (std::pair{2, 5}));
    EXPECT_EQ(merges[0].at, 50.0);
    EXPECT_EQ(merges[0].reason, MergeReason::CosineConvergence);

    agg->tick(90);
    ASSERT_EQ(probe.calls, 1);
    // Cluster 5 has left the snapshot the planner gets, so a later plan cannot propose a cluster
    // that is already merged away.
    EXPECT_EQ(probe.seen[0], (std::vector<std::int32_t>{1, 2, 3, 4}));
    ASSERT_TRUE(test::wait_until([&] { return agg->snapshot().merges == 1; }));
}

// Clusters 2, 5 and 7 at 0, 40 and 80 degrees; their archived utterances at 12, 38 and 64
// degrees make 2 ~ 5 and 5 ~ 7 one voice, 2 and 7 not. One pass accepts (2, 5) and (5, 7) and
// enacts them in that order, so 7's ranges point at 5, which points at 2. The plan's switch is
// off: observation merges do not depend on it.
TEST_F(Wave11Periodic, OneObservationPassEnactsAChainOfMerges) {
    test::ScopedSwitches recluster(&DiarizationSwitches::offline_recluster, false);
    open();
    ASSERT_FALSE(agg->applies_offline_merges());
    standard_signals();
    // The orthogonal axes take ids 1, 3, 4 and 6 and resemble nothing else, which leaves 2, 5 and
    // 7 as the three clusters in the shared plane.
    const Embedding founders[] = {axis(40), plane(0), axis(41), axis(42), plane(40), axis(43), plane(80)};
    for (int k = 0; k < 7; ++k) ASSERT_EQ(owner_of(found(founders[k], 1 + 10 * k)), k + 1);
    // Each angle lies nearest its own cluster: 64 is 16 degrees from 7 and 24 from 5. Between the
    // members the gaps are 26, 26 and 52 degrees, which gives the cosines 0.899, 0.899 and 0.616
    // in the log lines below.
    const std::pair<std::int32_t, double> members[] = {{2, 12}, {5, 38}, {7, 64}};
    double t = 80;
    for (const auto& [id, degrees] : members)
        for (int i = 0; i < 4; ++i, t += 1) ASSERT_EQ(owner_of(say(plane(degrees), t, t + 0.5, voice(150))), id);
    merge_events();

    // Ticks ten seconds apart add one window per pair. The third, at 120, is the first with enough
    // windows for a merge verdict; the same utterances are compared each time, so the spread is 0.
    agg->tick(100);
    agg->tick(110);
    EXPECT_TRUE(merge_events().empty());
    agg->tick(120);
    EXPECT_TRUE(log.contains("[wave11-merge] MERGE pair=(2,5) winner=2 loser=5 mean_cos=0.899 std=0.000 windows=3"));
    EXPECT_TRUE(log.contains("[wave11-merge] HOLD-mean pair=(2,7) mean_cos=0.616"));
    EXPECT_TRUE(log.contains("[wave11-merge] MERGE pair=(5,7) winner=5 loser=7 mean_cos=0.899 std=0.000 windows=3"));
    const auto merges = merge_events();
    ASSERT_EQ(merges.size(), 2u);
    EXPECT_EQ((std::pair{merges[0].winner, merges[0].loser}), (std::pair{2, 5}));
    EXPECT_EQ((std::pair{merges[1].winner, merges[1].loser}), (std::pair{5, 7}));
    EXPECT_EQ(merges[1].redirected_ranges.front(), (std::pair{61.0, 65.0}));

    std::vector<std::int32_t> ids;
    for (const auto& c : agg->clusters()) ids.push_back(c.cluster_id);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 3, 4, 6}));
    const auto seven = agg->history_overlapping(61, 66);
    ASSERT_FALSE(seven.empty());
    // Following a single redirect from 7 would end at 5, which is itself merged away. The history
    // has to resolve through to 2.
    for (const auto& r : seven) EXPECT_EQ(r.cluster_id, 2) << r.start;
    // The ticks from 100 on were late enough for a periodic plan, so the missing lines show that
    // the switch kept it from merging.
    EXPECT_EQ(lines_with("[wave11-offline]"), 0u);
}

// ---- Switches ---------------------------------------------------------------------------------

// How the switches' texts read is the start-up reader's table.
struct SwitchCase {
    const char* name;
    bool on;
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

// The test looks for this text in the log, so a change to the message has to be made here too.
constexpr const char* kApplyLine =
    "[wave11] OfflineRecluster merges APPLY mode ENABLED (iter48 Phase 2 \u2014 tick and end_session now enact "
    "Periodic/SessionEnd proposals via enact_merge)";
constexpr const char* kOffloadLine =
    "[wave11] OFFLOAD mode ENABLED (FIX #1 \u2014 \u00a74 plan() + \u00a75 observe-prep run off-thread; only "
    "ms-scale snapshot/apply under the wave11 lock)";

// WithParamInterface is used because the fixture already derives from ::testing::Test;
// TestWithParam would bring in a second copy of that base.
class OfflineReclusterSwitch : public Wave11Periodic, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(OfflineReclusterSwitch, GatesPeriodicAndSessionEndMerges) {
    const auto& c = GetParam();
    test::ScopedSwitches recluster(&DiarizationSwitches::offline_recluster, c.on);
    // SetUp() has already opened an aggregator with the default switches. Its start-up lines go
    // first, so the check below sees those of the next open() alone.
    log.clear();
    open();
    EXPECT_EQ(agg->applies_offline_merges(), c.on);
    EXPECT_EQ(log.contains(kApplyLine), c.on);
    two_converging_clusters();

    // One tick yields one window of the three an observation merge needs, so a merge at 90 can
    // come from the plan alone.
    agg->tick(90);
    agg->end_session(120);
    const auto merges = merge_events();
    if (c.on) {
        // One merge in total: the periodic plan has already joined the pair, and the plan at the
        // session's end finds nothing more to do.
        ASSERT_EQ(merges.size(), 1u);
        EXPECT_EQ((std::pair{merges[0].winner, merges[0].loser}), (std::pair{2, 3}));
        EXPECT_EQ(merges[0].at, 90.0) << "the periodic plan";
        // The prefix stops before the number, because the cosine depends on how far the utterances
        // pulled the two centroids.
        EXPECT_EQ(lines_with("[wave11-offline] Periodic merge: winner=2 loser=3 mean_cos="), 1u);
    } else {
        EXPECT_TRUE(merges.empty());
        EXPECT_EQ(lines_with("[wave11-offline]"), 0u);
        EXPECT_EQ(agg->clusters().size(), 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, OfflineReclusterSwitch,
                         ::testing::Values(SwitchCase{"on", true}, SwitchCase{"off", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class OffloadSwitch : public Wave11Test, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(OffloadSwitch, RunsThePeriodicWorkOffThread) {
    test::ScopedSwitches offload(&DiarizationSwitches::wave11_offload, GetParam().on);
    log.clear();
    open();
    EXPECT_EQ(agg->offloads(), GetParam().on);
    EXPECT_EQ(log.contains(kOffloadLine), GetParam().on);
}

INSTANTIATE_TEST_SUITE_P(Values, OffloadSwitch,
                         ::testing::Values(SwitchCase{"on", true}, SwitchCase{"off", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- End of session ---------------------------------------------------------------------------

TEST_F(Wave11Periodic, EndSessionClosesTheSpanPlansInlineAndMarksTheStateEnded) {
    test::ScopedSwitches offload(&DiarizationSwitches::wave11_offload, true);
    open();
    standard_signals();
    // The closed span checked below starts at this gap's time, 1 s, not at the bracket's 2 s or
    // the tick's 3 s.
    ASSERT_EQ(agg->record_signal(AcousticGap{0.5f}, SignalSource::Acoustic, 1.0, 1.0f), 4u);
    ASSERT_EQ(agg->record_signal(WhisperBracket{}, SignalSource::Whisper, 2.0, 1.0f), 5u);
    agg->tick(3);   // opens a continuity span at 1 s
    ASSERT_TRUE(found(axis(30), 10));
    ASSERT_TRUE(found(plane(0), 20));
    ASSERT_TRUE(found(plane(33), 30));   // cosine 0.84: one voice by the looser session-end rule
    // These repeat the founding angles, so the centroids stay 33 degrees apart and the cosine
    // remains 0.839. They are here for the four fingerprints the gate asks for.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(owner_of(say(plane(0), 40 + i, 40.5 + i, voice(150))), 2);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(owner_of(say(plane(33), 50 + i, 50.5 + i, voice(150))), 3);
    diarization_events();

    // No tick has come near the ninety-second plan, so the merge can only come from this call. Its
    // results are read at once, without waiting, although offloading is on.
    agg->end_session(100);
    const auto spans = only<ContinuitySpanClosed>(diarization_events());
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ((std::pair{spans[0].start, spans[0].end}), (std::pair{1.0, 100.0}));
    EXPECT_TRUE(log.contains("[wave11-offline] SessionEnd merge: winner=2 loser=3 mean_cos=0.839"));
    const auto merges = merge_events();
    ASSERT_EQ(merges.size(), 1u) << "planned and enacted on the caller's thread";
    EXPECT_EQ(merges[0].at, 100.0);
    EXPECT_EQ(agg->clusters().size(), 2u);
    EXPECT_TRUE(agg->snapshot().ended);
}

}  // namespace wave11_periodic_test
}  // namespace qv::diarization::wave11
