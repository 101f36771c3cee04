// The diarization state and its fold thread: what each event does to the state, the real
// "wave11-aggregator" thread (1 ms poll, a hand-driven clock) with its status line, final
// drain, tap and bounded streams.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "diarization/identity/state/aggregator.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::diarization::wave11 {
namespace {

using namespace std::chrono_literals;

// ---- Folding, one event at a time ---------------------------------------------------------

struct FoldCase {
    const char* name;
    std::vector<DiarizationEvent> events;
    const char* component;
    // A pointer to member lets one test body read whichever counter the row names, through
    // `s.*c.counter`.
    std::uint64_t DiarizationState::*counter;
    // Expected counter value once all the row's events are folded; it can be lower than the number
    // of events.
    std::uint64_t want;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on failure
// instead of its raw bytes.
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class FoldDiarization : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldDiarization, CountsAndTouchesItsComponent) {
    const auto& c = GetParam();
    DiarizationState s;
    for (const auto& e : c.events) fold_diarization(s, e);
    EXPECT_EQ(s.*c.counter, c.want);
    // Comparing the whole set also fails a fold that marks a second component besides the right
    // one.
    EXPECT_EQ(s.touched_components, std::set<std::string>{c.component});
    // This count is kept per stream, not per event type, so it equals the number of events even
    // where the row's counter does not.
    EXPECT_EQ(s.event_counts.at("diarization"), c.events.size());
}

// In the "blended" row three events are folded but only the AB and BC ones raise blended_overlaps,
// so 2 is wanted while the stream count is 3. The "overlap" row shows Silence and Solo both
// counting as classifications. The lambda builds the test name from the row's name, so names must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Events, FoldDiarization,
    ::testing::Values(
        FoldCase{"attributed", {Attributed{}, Attributed{}}, "AttributionLookup", &DiarizationState::attribution_lookups, 2},
        FoldCase{"overlap",
                 {OverlapClassified{.overlap_class = OverlapClass::Silence},
                  OverlapClassified{.overlap_class = OverlapClass::Solo}},
                 "OverlapGate", &DiarizationState::overlap_classifications, 2},
        FoldCase{"blended",
                 {OverlapClassified{.overlap_class = OverlapClass::BlendedAB},
                  OverlapClassified{.overlap_class = OverlapClass::BlendedBC},
                  OverlapClassified{.overlap_class = OverlapClass::Solo}},
                 "OverlapGate", &DiarizationState::blended_overlaps, 2},
        FoldCase{"turn_signal", {TurnSignalRecorded{4}}, "TurnSignalLog", &DiarizationState::turn_signals_recorded, 1},
        FoldCase{"pending", {PendingAdmitted{1, 2.0}, PendingAdmitted{2, 3.0}}, "PendingSet",
                 &DiarizationState::pending_admissions, 2},
        FoldCase{"resolved", {PendingResolved{1.0, 3}}, "PendingAttributionResolver",
                 &DiarizationState::resolved_pending, 1},
        FoldCase{"spans", {ContinuitySpanClosed{0, 4}, ContinuitySpanClosed{10, 18}}, "ContinuitySpanBuilder",
                 &DiarizationState::continuity_spans, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FoldDiarization, RunningMeansAndVerdictCounters) {
    DiarizationState s;
    // The spans last 4, 8 and 6 s; 18 s over three spans gives the mean of 6.
    for (auto [start, end] : {std::pair{0.0, 4.0}, std::pair{10.0, 18.0}, std::pair{20.0, 26.0}})
        fold_diarization(s, ContinuitySpanClosed{.start = start, .end = end, .confidence = 0.5f});
    EXPECT_FLOAT_EQ(s.mean_span_seconds, 6.0f);
    // The array is indexed by verdict: Coherent lands in slot 0, the two Mixed in slot 1, and slot
    // 2 stays at 0 because no event here carries its verdict.
    for (auto v : {CohesionVerdict::Mixed, CohesionVerdict::Coherent, CohesionVerdict::Mixed})
        fold_diarization(s, CohesionJudged{.verdict = v});
    EXPECT_EQ(s.cohesion_verdicts[0], 1u);
    EXPECT_EQ(s.cohesion_verdicts[1], 2u);
    EXPECT_EQ(s.cohesion_verdicts[2], 0u);
    fold_diarization(s, PendingAdmitted{});
    EXPECT_EQ(s.pending_count, 1u);
}

// ---- The thread ---------------------------------------------------------------------------

ClusterCommitted commit(std::int32_t cluster, double at, std::uint32_t members) {
    // The two pending ids are fixed and do not follow `members`; only the cluster, the time and
    // the member count vary between calls.
    return {.pending_ids = {1, 2}, .at = at, .start = at, .end = at + 1, .cluster_id = cluster,
            .member_count = members, .confidence = 0.9f};
}

MergeEvent merge(std::int32_t loser, std::int32_t winner, MergeReason reason = MergeReason::CosineConvergence) {
    return {.redirected_ranges = {{1.0, 2.0}}, .at = 30.0, .loser = loser, .winner = winner, .cosine = 0.93f,
            .reason = reason};
}

// No thread runs until start(), so a test can queue events, fill a stream or preset the state
// first and know that nothing has been folded yet.
struct AggregatorThread : ::testing::Test {
    ManualClock clock;
    BuiltAggregator built = build_inner(/*with_tap=*/false);
    // A second owner of the state, so that it can still be read after the handle has been dropped.
    std::shared_ptr<SharedState> state = built.handle.state;
    // Declared last so that it is destroyed first: the jthread requests a stop and joins while the
    // clock it was given still exists.
    std::jthread thread;

    // The receivers are moved out of `built`, so a test calls this at most once.
    void start() { thread = spawn_aggregator(std::move(built.receivers), clock, 1ms); }
    // Waits on `drained`, which counts folded events of all three streams together, so callers
    // pass a running total and not the number sent since the last wait. EXPECT is used because
    // ASSERT cannot return from a function with a result; on a timeout the caller gets the state
    // as it stands.
    DiarizationState folded(std::uint64_t events) {
        EXPECT_TRUE(test::wait_until([&] { return state->snapshot().drained >= events; })) << "folded " << events;
        return state->snapshot();
    }
    std::uint64_t unix_now() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
    }
};

TEST_F(AggregatorThread, ARepeatedCommitUpdatesTheClusterInPlace) {
    start();
    const auto& h = built.handle;
    h.emit_diarization(commit(3, 1.0, 2));
    h.emit_diarization(commit(4, 2.0, 3));
    h.emit_diarization(commit(3, 5.0, 4));
    const auto s = folded(3);
    // Three commits name only two clusters. The second commit for cluster 3 keeps its place at
    // index 0 and replaces its time and member count, so `commits` and `live_clusters` differ.
    ASSERT_EQ(s.clusters.size(), 2u);
    EXPECT_EQ(s.clusters[0].cluster_id, 3);
    EXPECT_EQ(s.clusters[0].committed_at, 5.0);
    EXPECT_EQ(s.clusters[0].member_count, 4u);
    EXPECT_EQ(s.live_clusters, 2u);
    EXPECT_EQ(s.commits, 3u);
    EXPECT_EQ(s.touched_components, std::set<std::string>{"PromotionEnsemble"});
}

TEST_F(AggregatorThread, MergesRemoveTheLoserAndAlwaysSetTheLastMerge) {
    start();
    const auto& h = built.handle;
    // Cluster 9 was never committed, so there is nothing to remove: the live count must not go
    // below zero, yet the merge is still recorded as the last one.
    h.emit_merge(merge(9, 3));
    auto s = folded(1);
    EXPECT_EQ(s.live_clusters, 0u) << "stays at 0";
    ASSERT_TRUE(s.last_merge);
    EXPECT_EQ(s.last_merge->loser, 9);

    h.emit_diarization(commit(3, 1.0, 2));
    h.emit_diarization(commit(4, 2.0, 3));
    // Commits and merges travel on separate streams, so this wait, not the order of the emit
    // calls, guarantees that both clusters are listed before the next merge.
    s = folded(3);
    h.emit_merge(merge(7, 3));   // not listed
    s = folded(4);
    EXPECT_EQ(s.live_clusters, 2u);
    EXPECT_EQ(s.last_merge->loser, 7);
    EXPECT_EQ(s.merges, 2u);
    // Cluster 4 is listed, so this is the first merge that takes one away: live clusters go from 2
    // to 1 and the winner 3 stays.
    h.emit_merge(merge(4, 3, MergeReason::UserDirected));
    s = folded(5);
    EXPECT_EQ(s.live_clusters, 1u);
    ASSERT_EQ(s.clusters.size(), 1u);
    EXPECT_EQ(s.clusters[0].cluster_id, 3);
    EXPECT_EQ(s.last_merge->reason, MergeReason::UserDirected);
    // The commits touched components too, so membership is checked here rather than equality of
    // the set.
    EXPECT_TRUE(s.touched_components.contains("CorrectionPropagator"));
    EXPECT_EQ(s.event_counts.at("merge"), 3u);
}

TEST_F(AggregatorThread, CorrectionsLabelAndLockListedClustersOnly) {
    start();
    const auto& h = built.handle;
    h.emit_diarization(commit(3, 1.0, 2));
    // The commit must be folded before any correction, since a correction changes only a cluster
    // that is already listed.
    folded(1);
    h.emit_correction(Labeled{.label = "Ana", .cluster_id = 3});
    h.emit_correction(LabelConfidenceChanged{.cluster_id = 8, .to = LabelConfidence::Locked});
    h.emit_correction(LabelConfidenceChanged{.cluster_id = 3, .to = LabelConfidence::High});
    h.emit_correction(AttributionPatched{.from_cluster = 3, .to_cluster = 3});
    auto s = folded(5);
    // The counter follows events that move to Locked, not clusters that are locked: the one for 8
    // counts, and the one taking 3 to High does not.
    EXPECT_EQ(s.clusters_locked, 1u) << "counted though cluster 8 is not listed";
    EXPECT_FALSE(s.clusters[0].locked);
    EXPECT_EQ(s.labels_applied, 1u);
    EXPECT_EQ(s.event_counts.at("correction"), 4u);
    h.emit_correction(LabelConfidenceChanged{.cluster_id = 3, .to = LabelConfidence::Locked});
    s = folded(6);
    EXPECT_TRUE(s.clusters[0].locked);
    // Two lock events have been folded although only one listed cluster is locked.
    EXPECT_EQ(s.clusters_locked, 2u);
}

TEST_F(AggregatorThread, PrintsTheStatusLineEveryTwentySecondsWithoutEvents) {
    test::LogCapture log(/*quiet=*/true);
    const std::uint64_t t0 = unix_now();
    // Written before the thread starts, so the first status line already has the name and a start
    // time to measure its age from.
    state->write([&](DiarizationState& s) {
        s.session_name = "wave11-7";
        s.started_at = t0;
    });
    start();
    // The fold time is set even when no event arrives. Waiting for it shows that the thread has
    // made a pass at t0, so the twenty seconds count from there and not from a later clock
    // reading.
    ASSERT_TRUE(test::wait_until([&] { return state->snapshot().last_fold_at != 0; }));
    clock.advance(19s);
    // Without this wait the log could be empty merely because the thread had not yet seen the
    // clock at 19 s.
    ASSERT_TRUE(test::wait_until([&] { return state->snapshot().last_fold_at >= t0 + 19; }));
    EXPECT_TRUE(log.lines_starting("[state]").empty());
    clock.advance(1s);
    const std::string want = "[state] sess=Some(\"wave11-7\") age=20s clusters=0 pending=0 merges=0 attr_lookups=0 "
                             "drops=0 drained=0";
    EXPECT_TRUE(test::wait_until([&] { return log.contains(want); })) << ::testing::PrintToString(log.lines());
    clock.advance(20s);
    EXPECT_TRUE(test::wait_until([&] { return log.lines_starting("[state]").size() == 2; }));
    // A start time of 0 gives an age of 0 rather than the seconds since the epoch, and an empty
    // session name slot prints as None.
    EXPECT_EQ(status_line(DiarizationState{}),
              "[state] sess=None age=0s clusters=0 pending=0 merges=0 attr_lookups=0 drops=0 drained=0");
}

TEST_F(AggregatorThread, DroppingTheHandleFoldsEverythingQueuedThenEnds) {
    for (int i = 0; i < 10; ++i) built.handle.emit_merge(merge(100 + i, 1));
    for (int i = 0; i < 5; ++i) built.handle.emit_diarization(PendingAdmitted{static_cast<std::uint64_t>(i), 1.0 * i});
    // Dropping the handle removes the producing side before the thread starts; the events already
    // queued must survive that.
    built.handle = {};
    start();
    // No stop is requested, so join() returns only if the thread ends by itself once the producers
    // are gone. It also makes the reads below safe to do without waiting.
    thread.join();
    const auto s = state->snapshot();
    EXPECT_EQ(s.event_counts.at("merge"), 10u);
    EXPECT_EQ(s.event_counts.at("diarization"), 5u);
    EXPECT_EQ(s.pending_count, 5u);
    EXPECT_EQ(state.use_count(), 1) << "the thread let go of the state";
}

TEST_F(AggregatorThread, TheFinalDrainLeavesQueuedCorrections) {
    for (int i = 0; i < 10; ++i) built.handle.emit_merge(merge(100 + i, 1));
    for (int i = 0; i < 5; ++i) built.handle.emit_diarization(TurnSignalRecorded{static_cast<std::uint64_t>(i)});
    built.handle.emit_correction(Labeled{.label = "Ana"});
    std::stop_source stop;
    stop.request_stop();
    // Runs on the test's own thread with the stop already requested, so the result shows what is
    // folded on the way out: 10 merges and 5 turn signals make 15, and the correction stays
    // queued.
    EXPECT_EQ(run_aggregator(std::move(built.receivers), clock, 1ms, stop.get_token()), 15u);
    const auto s = state->snapshot();
    EXPECT_EQ(s.labels_applied, 0u);
    EXPECT_FALSE(s.event_counts.contains("correction"));
}

TEST_F(AggregatorThread, ADroppedTapSparesTheAggregatorCopyAndCountsItsLosses) {
    auto tapped = build_inner(/*with_tap=*/true);
    ASSERT_TRUE(tapped.tap);
    auto tapped_state = tapped.handle.state;
    // Declared after `tapped`, so the thread is joined before the handle and the tap are
    // destroyed.
    auto tapped_thread = spawn_aggregator(std::move(tapped.receivers), clock, 1ms);
    tapped.handle.emit_diarization(TurnSignalRecorded{1});
    tapped.handle.emit_merge(merge(5, 2));
    tapped.handle.emit_correction(Labeled{.label = "Ana"});
    // Read without waiting: the tap's copy must already be queued when emit returns, whether or
    // not the aggregator has folded its own.
    EXPECT_EQ(std::get<TurnSignalRecorded>(tapped.tap->diarization.try_recv().value()).sequence, 1u);
    EXPECT_EQ(tapped.tap->merge.try_recv().value().loser, 5);
    EXPECT_EQ(std::get<Labeled>(tapped.tap->correction.try_recv().value()).label, "Ana");

    tapped.tap.reset();
    tapped.handle.emit_diarization(TurnSignalRecorded{2});
    tapped.handle.emit_merge(merge(6, 2));
    // Three events before the tap was dropped and two after it make 5, so the aggregator missed
    // none. The two lost tap copies count as drops, which means drained plus drops is 7 here for 5
    // events.
    ASSERT_TRUE(test::wait_until([&] { return tapped_state->snapshot().drained == 5; }));
    const auto s = tapped_state->snapshot();
    EXPECT_EQ(s.turn_signals_recorded, 2u);
    EXPECT_EQ(s.merges, 2u);
    EXPECT_EQ(s.drops, 2u) << "the two tap copies";
}

TEST_F(AggregatorThread, AFullStreamDropsAtOnceAndTheStatusLineShowsIt) {
    test::LogCapture log(/*quiet=*/true);
    const auto& h = built.handle;
    // With no thread reading, the last emit of each loop meets a full stream. It has to return at
    // once, as nothing would ever make room for it.
    for (std::size_t i = 0; i < kDiarizationStreamCapacity + 1; ++i) h.emit_diarization(TurnSignalRecorded{i});
    for (std::size_t i = 0; i < kMergeStreamCapacity + 1; ++i) h.emit_merge(merge(9, 2));
    for (std::size_t i = 0; i < kCorrectionStreamCapacity + 1; ++i) h.emit_correction(Labeled{.label = "Ana"});
    EXPECT_EQ(state->drops(), 3u) << "one per stream, before anything is folded";

    start();
    // The literals pin the three capacities, so changing a constant fails here. Their sum is the
    // 1344 that the status line shows.
    const auto s = folded(1024 + 256 + 64);
    EXPECT_EQ(s.turn_signals_recorded, 1024u);
    EXPECT_EQ(s.merges, 256u);
    EXPECT_EQ(s.labels_applied, 64u);
    clock.advance(20s);
    EXPECT_TRUE(test::wait_until([&] {
        // No session was written, so the age stays at 0 s although the clock moved on by 20 s.
        return log.contains("[state] sess=None age=0s clusters=0 pending=0 merges=256 attr_lookups=0 drops=3 "
                            "drained=1344");
    })) << ::testing::PrintToString(log.lines());
}

TEST_F(AggregatorThread, ProducersOnSeveralThreadsWhileReadersCopy) {
    start();
    constexpr int kThreads = 4, kEach = 200;
    {
        // The vector joins its producers at the end of this scope, so the number of drops is final
        // when it is read below.
        std::vector<std::jthread> producers;
        for (int t = 0; t < kThreads; ++t)
            producers.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    built.handle.emit_diarization(commit(t + 1, i, 1));
                    // Cluster 99 is never committed, so these merges remove nothing and the four
                    // producers' clusters all stay live.
                    if (i % 50 == 0) built.handle.emit_merge(merge(99, t + 1));
                    (void)state->snapshot();
                }
            });
    }
    // Each thread sends 200 commits and 4 merges, at i = 0, 50, 100 and 150, so 4 × 204 = 816
    // events. Each event is either folded or dropped, which is why the two counts must add up to
    // this.
    const std::uint64_t emitted = kThreads * (kEach + kEach / 50);
    const auto s = folded(emitted - state->drops());
    EXPECT_EQ(s.drained + s.drops, emitted);
    EXPECT_EQ(s.live_clusters, 4u);
}

}  // namespace
}  // namespace qv::diarization::wave11
