// Attribution lookup over the history (overlap, ties, close calls, merge chains), the pending
// resolver, the label confidence tracker and the correction propagator.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "diarization/identity/attribution/attribution.h"
#include "diarization/identity/attribution/correction_propagator.h"
#include "diarization/identity/attribution/label_confidence.h"
#include "diarization/identity/identity_vectors.h"
#include "support/log_capture.h"

namespace qv::diarization::wave11 {
namespace attribution_test {

using Kind = AttributionEntry::Kind;

AttributionEntry direct(std::int32_t cluster, double start, double end, float confidence = 0.8f) {
    return {.start = start, .end = end, .observed_at = start, .cluster_id = cluster, .confidence = confidence};
}

// The entry keeps its own `cluster_id`; `redirect_to` only names the cluster to look up next, so a
// history needs further entries for that cluster if the lookup is to end on a Direct one.
AttributionEntry redirected(std::int32_t cluster, std::int32_t to, double start, double end, float confidence = 0.8f) {
    auto e = direct(cluster, start, end, confidence);
    e.kind = Kind::Redirected;
    e.redirect_to = to;
    return e;
}

// cluster `first` redirected through `links` clusters in a row, the last one Direct.
std::vector<AttributionEntry> chain(std::int32_t first, int links) {
    // Only this entry lies inside the 0 to 3 s that the chain cases query. Its 0.6 differs from
    // the 0.8 of the later entries, so the expected confidence shows that it comes from the
    // overlapped entry and not from the end of the chain.
    std::vector<AttributionEntry> h{redirected(first, first + 1, 0, 3, 0.6f)};
    // Adds the remaining `links - 1` redirects. For chain(100, 16) these lead from 101 up to 116,
    // and the Direct entry for 116 follows, which makes 16 redirects in 17 entries.
    for (int i = 1; i < links; ++i) h.push_back(redirected(first + i, first + i + 1, 100.0 + i, 101.0 + i));
    h.push_back(direct(first + links, 200, 201));
    return h;
}

// ---- Lookup -------------------------------------------------------------------------------

struct LookupCase {
    const char* name;
    std::vector<AttributionEntry> history;
    AttributionQuery query;
    std::optional<std::int32_t> want_cluster;   // none: Pending
    float want_confidence = 0.8f;
    std::string want_close_line;                // empty: none
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// LookupCase; without it a failing case prints as raw bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, OwnerAndCloseCalls) {
    const auto& c = GetParam();
    qv::test::LogCapture log(/*quiet=*/true);
    const auto got = attribute(c.query, c.history);
    // An ASSERT, because the block below dereferences `want_cluster` whenever a result came back,
    // which is only valid once both sides agree.
    ASSERT_EQ(got.has_value(), c.want_cluster.has_value());
    if (got) {
        EXPECT_EQ(got->cluster_id, *c.want_cluster);
        EXPECT_FLOAT_EQ(got->observation_confidence, c.want_confidence);
    }
    const auto lines = log.lines_starting("[wave11-attr]");
    if (c.want_close_line.empty()) {
        // The message is evaluated only when the check fails, and then `lines` has an element, so
        // front() is not called on an empty vector.
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{c.want_close_line});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Attribute, Lookup,
    ::testing::Values(
        LookupCase{"empty_history", {}, {0, 10}, std::nullopt},
        LookupCase{"touch_of_0_09s", {direct(3, 0, 2.09)}, {2.0, 4.0}, std::nullopt},
        LookupCase{"overlap_0_1s", {direct(3, 0, 2.1)}, {2.0, 4.0}, 3},
        LookupCase{"tie_later_start_owns", {direct(3, 0, 2.0004), direct(4, 5, 7)}, {0, 10}, 4, 0.8f,
                   "[wave11-attr] CLOSE winner=4 (2.00s) runner_up=3 (2.00s) margin=-0.00s range=[0.00,10.00]"},
        LookupCase{"tie_either_order", {direct(4, 5, 7), direct(3, 0, 2.0004)}, {0, 10}, 4, 0.8f,
                   "[wave11-attr] CLOSE winner=4 (2.00s) runner_up=3 (2.00s) margin=-0.00s range=[0.00,10.00]"},
        LookupCase{"close_call", {direct(3, 0, 2.0), direct(4, 4, 5.6)}, {0, 10}, 3, 0.8f,
                   "[wave11-attr] CLOSE winner=3 (2.00s) runner_up=4 (1.60s) margin=0.40s range=[0.00,10.00]"},
        LookupCase{"clear_win", {direct(4, 4, 5.4), direct(3, 0, 2.0)}, {0, 10}, 3},
        LookupCase{"same_cluster_is_no_contest", {direct(3, 0, 2.0), direct(3, 4, 5.9)}, {0, 10}, 3},
        LookupCase{"merged_twice", {redirected(5, 2, 0, 3, 0.7f), redirected(2, 9, 10, 12), direct(9, 20, 22)},
                   {0, 3}, 9, 0.7f},
        LookupCase{"merged_into_each_other", {redirected(5, 2, 0, 3), redirected(2, 5, 10, 12)}, {0, 3}, std::nullopt},
        LookupCase{"sixteen_lookups", chain(100, 16), {0, 3}, 116, 0.6f},
        LookupCase{"seventeen_lookups", chain(100, 17), {0, 3}, std::nullopt},
        LookupCase{"nan_query", {direct(3, 0, 2)}, {vectors::kNaN, 2}, std::nullopt},
        LookupCase{"inverted_query", {direct(3, 0, 20)}, {5, 1}, std::nullopt},
        LookupCase{"nan_entry", {direct(3, vectors::kNaN, 2), direct(4, 0, vectors::kInf)}, {0, 2}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Pending resolver ---------------------------------------------------------------------

PendingAttribution item(std::uint64_t id, double enqueued_at = 100.0) {
    // The range 1 to 3 s is the same for each id, so one history entry across it resolves all such
    // items in a single tick.
    return {.id = id, .start = 1.0, .end = 3.0, .enqueued_at = enqueued_at};
}

// Keeps only the kind and the id. Any drop reason other than TimedOut reads as "seen", and
// std::get throws if the outcome is none of the three kinds handled here.
std::string describe(const ResolverOutcome& o) {
    if (const auto* r = std::get_if<Resolved>(&o)) return "resolved " + std::to_string(r->id);
    if (const auto* p = std::get_if<StillPending>(&o)) return "pending " + std::to_string(p->id);
    const auto& d = std::get<Dropped>(o);
    return (d.reason == Dropped::Reason::TimedOut ? "timed out " : "seen ") + std::to_string(d.id);
}

std::vector<std::string> tick(PendingAttributionResolver& r, const std::vector<AttributionEntry>& history, double now) {
    std::vector<std::string> out;
    for (const auto& o : r.tick(history, now)) out.push_back(describe(o));
    return out;
}

using Lines = std::vector<std::string>;

// The second enqueue adds no second item; it leaves one "seen" outcome for the next tick, which
// comes ahead of the item's own and is not repeated in the tick after.
TEST(PendingResolver, RepeatedIdsAreDroppedOnceEvenAfterResolving) {
    PendingAttributionResolver r;
    EXPECT_EQ(r.enqueue(item(1)), EnqueueOutcome::Accepted);
    EXPECT_EQ(r.enqueue(item(1)), EnqueueOutcome::Duplicate);
    EXPECT_EQ(tick(r, {}, 101), (Lines{"seen 1", "pending 1"}));
    EXPECT_EQ(tick(r, {}, 102), (Lines{"pending 1"}));
    const std::vector<AttributionEntry> history{direct(6, 0, 4, 0.7f)};
    // Calls the resolver directly, as the `tick` helper would reduce the outcome to text and lose
    // the cluster, confidence and wait.
    const auto outcomes = r.tick(history, 103);
    ASSERT_EQ(outcomes.size(), 1u);
    const auto& resolved = std::get<Resolved>(outcomes[0]);
    EXPECT_EQ(resolved.cluster_id, 6);
    EXPECT_FLOAT_EQ(resolved.confidence, 0.7f);
    EXPECT_DOUBLE_EQ(resolved.waited, 3.0);
    // Resolving takes the item out of the queue but the id stays known, so it is refused here and
    // reported once more.
    EXPECT_EQ(r.enqueue(item(1)), EnqueueOutcome::Duplicate);
    EXPECT_EQ(tick(r, history, 104), (Lines{"seen 1"}));
}

// At 145.0 item 1 has waited exactly 45 s and stays; at 145.1 it has waited 45.1 s and goes. Item
// 3 came one second later, so it is still pending then and times out at 146.1.
TEST(PendingResolver, GivesUpAfterFortyFiveSecondsAndKeepsTheRestInOrder) {
    PendingAttributionResolver r;
    ASSERT_EQ(r.enqueue(item(1, 100.0)), EnqueueOutcome::Accepted);
    ASSERT_EQ(r.enqueue({.id = 2, .start = 50, .end = 52, .enqueued_at = 100.0}), EnqueueOutcome::Accepted);
    ASSERT_EQ(r.enqueue(item(3, 101.0)), EnqueueOutcome::Accepted);
    const std::vector<AttributionEntry> history{direct(4, 50, 52)};
    EXPECT_EQ(tick(r, history, 145.0), (Lines{"pending 1", "resolved 2", "pending 3"}));
    EXPECT_EQ(tick(r, history, 145.1), (Lines{"timed out 1", "pending 3"}));
    EXPECT_EQ(tick(r, history, 146.1), (Lines{"timed out 3"}));
    EXPECT_TRUE(tick(r, history, 147).empty());
}

TEST(PendingResolver, RefusesTheTwoHundredFiftySeventh) {
    PendingAttributionResolver r;
    for (std::uint64_t id = 1; id <= 256; ++id) ASSERT_EQ(r.enqueue(item(id)), EnqueueOutcome::Accepted);
    EXPECT_EQ(r.enqueue(item(257)), EnqueueOutcome::Full);
    EXPECT_EQ(r.enqueue(item(12)), EnqueueOutcome::Duplicate) << "duplicates are not held back by the bound";
    EXPECT_EQ(r.pending_count(), 256u);
    // The entry spans 0 to 4 s and covers the 1 to 3 s of the 256 items, so this tick resolves
    // them and makes room.
    tick(r, {direct(4, 0, 4)}, 101);
    EXPECT_EQ(r.enqueue(item(257)), EnqueueOutcome::Accepted) << "a refused id was never seen";
}

// ---- Label confidence ---------------------------------------------------------------------

struct Step {
    std::vector<SignalSource> sources;
    float confidence;
    std::optional<LabelConfidence> want_to;   // none: no move
    ChangeCause want_cause = ChangeCause::Evidence;
};

// The steps feed one tracker, so each expectation depends on the steps before it. The index
// doubles as the observation time, which lets `changed_at` prove that the move was recorded at
// this very observation.
void run_steps(const std::vector<Step>& steps) {
    LabelConfidenceTracker tracker(42);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("observation " + std::to_string(i + 1));
        const auto& s = steps[i];
        const auto change = tracker.record_observation(
            {.sources = s.sources, .at = static_cast<double>(i), .cluster_id = 7, .confidence = s.confidence});
        ASSERT_EQ(change.has_value(), s.want_to.has_value());
        if (!change) continue;
        EXPECT_EQ(change->to, *s.want_to);
        EXPECT_EQ(change->cause, s.want_cause);
        EXPECT_EQ(change->session_key, 42u);
        EXPECT_EQ(change->cluster_id, 7);
        EXPECT_EQ(tracker.states().at(7).changed_at, static_cast<double>(i));
    }
}

constexpr auto A = SignalSource::Acoustic;
constexpr auto W = SignalSource::Whisper;
constexpr auto kProvisional = LabelConfidence::Provisional;
constexpr auto kHigh = LabelConfidence::High;
constexpr auto kPending = LabelConfidence::Pending;

// Confidence stays at 0.95 throughout, so the missing second source is what keeps the label at
// Provisional; compare the next test, where High comes at the fifth observation.
TEST(LabelConfidence, OneSourceNeverReachesHigh) {
    run_steps({{{A}, 0.95f, std::nullopt}, {{A}, 0.95f, kProvisional}, {{A}, 0.95f, std::nullopt},
               {{A}, 0.95f, std::nullopt}, {{A}, 0.95f, std::nullopt}, {{A}, 0.95f, std::nullopt}});
}

// Whisper is heard once, in the second observation, and still counts when High is reached in the
// fifth. The run of low confidences starts over after a demotion: 0.4, 0.3, 0.2 drop High to
// Provisional, and it takes three more at 0.2 to reach Pending.
TEST(LabelConfidence, TwoSourcesRiseThenThreeLowOnesDemote) {
    run_steps({{{A}, 0.9f, std::nullopt},
               {{W}, 0.9f, kProvisional},
               {{A}, 0.9f, std::nullopt},
               {{A}, 0.9f, std::nullopt},
               {{A}, 0.9f, kHigh},
               {{A}, 0.4f, std::nullopt},
               {{A}, 0.3f, std::nullopt},
               {{A}, 0.2f, kProvisional, ChangeCause::Demotion},
               {{A}, 0.2f, std::nullopt},
               {{A}, 0.2f, std::nullopt},
               {{A}, 0.2f, kPending, ChangeCause::Demotion}});
}

// A new value carries one third of the weight: 0.9 * 2/3 + 0.5 / 3 = 0.767. Both sources are
// present from the start, so at the fifth observation only the average stands in the way of High.
TEST(LabelConfidence, ALowAverageOrABrokenConfidenceHoldsHighBack) {
    // ema after 0.9, 0.9, 0.9, 0.9, 0.5: 0.767 < 0.8; a NaN confidence counts as 0 (0.511),
    // then 1.0 three times: 0.674, 0.783, 0.855.
    run_steps({{{A, W}, 0.9f, std::nullopt}, {{A}, 0.9f, kProvisional}, {{A}, 0.9f, std::nullopt},
               {{A}, 0.9f, std::nullopt}, {{A}, 0.5f, std::nullopt}, {{A}, vectors::kNaNf, std::nullopt},
               {{A}, 1.0f, std::nullopt}, {{A}, 1.0f, std::nullopt}, {{A}, 1.0f, kHigh}});
}

// ---- Corrections --------------------------------------------------------------------------

DiarizationState state_with_clusters() {
    DiarizationState s;
    // Cluster 4 is the locked one. Clusters 0 and 8 are absent, which the cases for unlisted ids
    // rely on.
    s.clusters = {{.cluster_id = 3, .member_count = 4}, {.cluster_id = 4, .member_count = 2, .locked = true}};
    return s;
}

struct CorrectionCase {
    const char* name;
    UserCorrection correction;
    std::size_t history_entries_of_3;
    std::optional<CorrectionError::Kind> want_error;   // none: a plan
    std::uint64_t want_would_patch = 0;
};
void PrintTo(const CorrectionCase& c, std::ostream* os) { *os << c.name; }

class Correction : public ::testing::TestWithParam<CorrectionCase> {};

TEST_P(Correction, RefusesOrPlans) {
    const auto& c = GetParam();
    // An entry of another cluster, which must be neither patched nor counted against the budget.
    std::vector<AttributionEntry> history{direct(5, 0, 1)};
    for (std::size_t i = 0; i < c.history_entries_of_3; ++i) history.push_back(direct(3, 1.0 + i, 1.5 + i));
    const auto got = CorrectionPropagator(42).propagate(c.correction, state_with_clusters(), history);
    if (!c.want_error) {
        ASSERT_TRUE(std::holds_alternative<CorrectionPlan>(got));
        // One patch for each entry of cluster 3, plus the Labeled action in front and the
        // confidence change at the end: no history still gives 2 actions, 10000 entries give
        // 10002.
        EXPECT_EQ(std::get<CorrectionPlan>(got).actions.size(), c.history_entries_of_3 + 2);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<CorrectionError>(got));
    const auto& e = std::get<CorrectionError>(got);
    EXPECT_EQ(e.kind, *c.want_error);
    EXPECT_EQ(e.would_patch, c.want_would_patch);
    EXPECT_EQ(e.previous_label, "");
}

using CE = CorrectionError::Kind;
// No-break and ideographic spaces count as blank, like ASCII ones. The case for session 41 also
// has an empty label and cluster -1, so its SessionMismatch shows that the session is checked
// first. Cluster 0 is accepted though unlisted, unlike 8 and -1. The budget admits 10000 patches
// and refuses 10001, reporting the number it would have needed.
INSTANTIATE_TEST_SUITE_P(
    Propagate, Correction,
    ::testing::Values(
        CorrectionCase{"only_spaces", {"   \t", 1.0, 42, 3}, 2, CE::EmptyLabel},
        CorrectionCase{"unicode_spaces", {"\u00a0\u3000", 1.0, 42, 3}, 2, CE::EmptyLabel},
        CorrectionCase{"locked", {"Ana", 1.0, 42, 4}, 2, CE::ClusterLocked},
        CorrectionCase{"unknown", {"Ana", 1.0, 42, 8}, 2, CE::UnknownCluster},
        CorrectionCase{"minus_one", {"Ana", 1.0, 42, -1}, 2, CE::UnknownCluster},
        CorrectionCase{"cluster_zero_unlisted", {"Ana", 1.0, 42, 0}, 0, std::nullopt},
        CorrectionCase{"other_session_before_all_else", {"", 1.0, 41, -1}, 2, CE::SessionMismatch},
        CorrectionCase{"no_history", {"Ana", 1.0, 42, 3}, 0, std::nullopt},
        CorrectionCase{"ten_thousand", {"Ana", 1.0, 42, 3}, 10000, std::nullopt},
        CorrectionCase{"ten_thousand_and_one", {"Ana", 1.0, 42, 3}, 10001, CE::BudgetExceeded, 10001}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Correction, LabelsPatchesTheHistoryInOrderThenLocks) {
    const std::vector<AttributionEntry> history{direct(3, 1, 2), direct(5, 2, 3), direct(3, 4, 6)};
    const auto got = CorrectionPropagator(42).propagate({" Ana  ", 9.5, 42, 3}, state_with_clusters(), history);
    const auto& plan = std::get<CorrectionPlan>(got);
    EXPECT_EQ(plan.rationale,
              "apply actions in order: Labeled, then AttributionPatched[], then LabelConfidenceChanged \u2192 Locked");
    ASSERT_EQ(plan.actions.size(), 4u);
    const auto& labeled = std::get<Labeled>(plan.actions[0]);
    EXPECT_EQ(labeled.label, "Ana");
    EXPECT_EQ(labeled.at, 9.5);
    EXPECT_EQ(labeled.session_key, 42u);
    const auto& first = std::get<AttributionPatched>(plan.actions[1]);
    const auto& second = std::get<AttributionPatched>(plan.actions[2]);
    EXPECT_EQ(std::pair(first.start, first.end), std::pair(1.0, 2.0));
    EXPECT_EQ(std::pair(second.start, second.end), std::pair(4.0, 6.0));
    // The correction names the cluster without moving the entry, so both sides are 3.
    EXPECT_EQ(second.from_cluster, 3);
    EXPECT_EQ(second.to_cluster, 3);
    const auto& lock = std::get<LabelConfidenceChanged>(plan.actions[3]);
    EXPECT_EQ(lock.from, LabelConfidence::Pending);
    EXPECT_EQ(lock.to, LabelConfidence::Locked);
    EXPECT_EQ(lock.cause, ChangeCause::Correction);
}

}  // namespace attribution_test
}  // namespace qv::diarization::wave11
