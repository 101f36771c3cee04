// The pending set's admission, bound and most cohesive slice; the promotion ensemble's rule.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "diarization/identity/identity_vectors.h"
#include "diarization/identity/state/pending_set.h"
#include "diarization/identity/state/promotion.h"

namespace qv::diarization::wave11 {
namespace {

using K = AdmitOutcome::Kind;

PendingEntry entry(std::uint64_t id, double timestamp, Embedding e = vectors::axis(0)) {
    // An entry built this way is admissible as it stands; each refusal case spoils one property or
    // more.
    return {.turn_signals = {id}, .id = id, .timestamp = timestamp, .embedding = e, .confidence = 0.8f};
}

std::vector<std::uint64_t> ids_of(const std::vector<PendingEntry>& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

// ---- Admission ----------------------------------------------------------------------------

struct AdmitCase {
    const char* name;
    std::vector<PendingEntry> before;   // admitted first
    PendingEntry entry;
    K want;
};
void PrintTo(const AdmitCase& c, std::ostream* os) { *os << c.name; }

// Works on a copy and returns it, so a row can adjust an entry inline. The change is a plain
// function pointer, so the lambdas passed in cannot capture anything.
PendingEntry with(PendingEntry e, void (*change)(PendingEntry&)) {
    change(e);
    return e;
}

class PendingAdmit : public ::testing::TestWithParam<AdmitCase> {};

TEST_P(PendingAdmit, Outcome) {
    const auto& c = GetParam();
    PendingSet set;
    // ASSERT stops the case if the setup is refused, since the outcome checked next would then
    // mean nothing.
    for (const auto& e : c.before) ASSERT_EQ(set.admit(e).kind, K::Admitted);
    EXPECT_EQ(set.admit(c.entry).kind, c.want);
    // A refused entry must leave the set exactly as it was.
    EXPECT_EQ(set.entries().size(), c.before.size() + (c.want == K::Admitted ? 1 : 0));
}

// Timestamps may repeat but not go back, not even by 1 ms. A known id is refused even with a later
// timestamp. NaN and infinite times are invalid, as is an entry without turn signals, and both
// blended speech and silence count as not solo.
INSTANTIATE_TEST_SUITE_P(
    Admission, PendingAdmit,
    ::testing::Values(
        AdmitCase{"equal_timestamps", {entry(1, 5.0)}, entry(2, 5.0), K::Admitted},
        AdmitCase{"one_ms_earlier", {entry(1, 5.0)}, entry(2, 4.999), K::OutOfOrder},
        AdmitCase{"same_id", {entry(1, 5.0)}, entry(1, 6.0), K::Duplicate},
        AdmitCase{"nan_timestamp", {}, entry(1, vectors::kNaN), K::Invalid},
        AdmitCase{"infinite_timestamp", {}, entry(1, vectors::kInf), K::Invalid},
        AdmitCase{"no_turn_signals", {}, with(entry(1, 1.0), [](PendingEntry& e) { e.turn_signals.clear(); }),
                  K::Invalid},
        AdmitCase{"blended", {}, with(entry(1, 1.0), [](PendingEntry& e) { e.overlap = OverlapClass::BlendedAB; }),
                  K::NotSolo},
        AdmitCase{"silence", {}, with(entry(1, 1.0), [](PendingEntry& e) { e.overlap = OverlapClass::Silence; }),
                  K::NotSolo},
        AdmitCase{"timestamp_checked_before_signals",
                  {},
                  with(entry(1, vectors::kNaN), [](PendingEntry& e) { e.turn_signals.clear(); }), K::Invalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PendingSet, RefusalsSayWhy) {
    PendingSet set;
    EXPECT_EQ(set.admit(with(entry(1, 1.0), [](PendingEntry& e) { e.turn_signals.clear(); })).field, "turn_signals");
    EXPECT_EQ(set.admit(entry(1, vectors::kNaN)).field, "timestamp");
    // Id 1 has been refused twice above and is still accepted here, so a refusal leaves no trace
    // of the id.
    ASSERT_EQ(set.admit(entry(1, 5.0)).kind, K::Admitted);
    const auto late = set.admit(entry(2, 4.999));
    // The refusal reports both sides of the comparison: the time that must be reached and the time
    // that was offered.
    EXPECT_EQ(late.last, 5.0);
    EXPECT_EQ(late.got, 4.999);
    EXPECT_EQ(set.admit(entry(1, 6.0)).id, 1u);
}

TEST(PendingSet, HoldsThirtyTwoAndRemembersTheLastTimestamp) {
    PendingSet set;
    for (std::uint64_t id = 1; id <= 32; ++id) ASSERT_EQ(set.admit(entry(id, static_cast<double>(id))).kind, K::Admitted);
    // The set is full at this point, so evicting first would have lost entry 1 for an entry that
    // is then refused.
    EXPECT_EQ(set.admit(entry(5, 40.0)).kind, K::Duplicate) << "refused before anything is evicted";
    EXPECT_EQ(set.entries().front().id, 1u);
    // Entry 33 takes the place of the oldest, so the set now holds ids 2 to 33.
    ASSERT_EQ(set.admit(entry(33, 33.0)).kind, K::Admitted);
    EXPECT_EQ(set.entries().size(), 32u);
    EXPECT_EQ(set.entries().front().id, 2u);
    // Id 1 is no longer held, so it is the timestamp, 1.0 against 33.0, that refuses it.
    EXPECT_EQ(set.admit(entry(1, 1.0)).kind, K::OutOfOrder) << "after eviction";

    // Asked for in reverse, to show that the result follows the order in the set and not the order
    // of the request.
    const std::vector<std::uint64_t> members{33, 32};
    EXPECT_EQ(ids_of(set.take(members)), (std::vector<std::uint64_t>{32, 33})) << "pending order";
    EXPECT_EQ(set.entries().size(), 30u);
    // The newest entry still held is 31, at 31.0 s, but the limit stays at 33.0. If it were worked
    // out from the entries that remain, 32.999 would be let in.
    EXPECT_EQ(set.admit(entry(34, 32.999)).kind, K::OutOfOrder) << "the entry that set it is gone";
    EXPECT_EQ(set.admit(entry(34, 33.0)).kind, K::Admitted);
}

// ---- Most cohesive slice ------------------------------------------------------------------

TEST(PendingSet, SliceMembersMustReachTheThresholdWithEveryMember) {
    PendingSet set;
    // Entry 1 is at 0.9 to both others, but 2 and 3 are only at 0.8 to each other. That is below
    // 0.82, so all three together never form a slice.
    const auto v = vectors::with_cosines({{1, .9, .9}, {.9, 1, .8}, {.9, .8, 1}});
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_EQ(set.admit(entry(i + 1, 1.0 + i, v[i])).kind, K::Admitted);
    EXPECT_EQ(set.most_cohesive_slice(3, 0.82f, 20.0), std::nullopt);
    // With a minimum of two, the pairs 1 and 2 and 1 and 3 are equally good; the earlier partner
    // is taken.
    const auto pair = set.most_cohesive_slice(2, 0.82f, 20.0);
    ASSERT_TRUE(pair);
    EXPECT_EQ(ids_of(*pair), (std::vector<std::uint64_t>{1, 2}));
}

TEST(PendingSet, EqualGroupsGoToTheLowerSeedAndTimeBoundsTheSlice) {
    // Two groups of three, interleaved in time: odd ids along one axis, even ids along another.
    PendingSet set;
    // The two axes are at right angles, so no slice can mix odd and even ids.
    for (std::uint64_t id = 1; id <= 6; ++id)
        ASSERT_EQ(set.admit(entry(id, static_cast<double>(id), vectors::axis(id % 2))).kind, K::Admitted);
    auto slice = set.most_cohesive_slice(3, 0.82f, 20.0);
    ASSERT_TRUE(slice);
    // Ids 2, 4 and 6 form an equally large and equally tight group, so only the lower seed
    // decides.
    EXPECT_EQ(ids_of(*slice), (std::vector<std::uint64_t>{1, 3, 5}));
    ASSERT_EQ(set.admit(entry(7, 8.5, vectors::axis(1))).kind, K::Admitted);
    slice = set.most_cohesive_slice(3, 0.82f, 20.0);
    ASSERT_TRUE(slice);
    EXPECT_EQ(ids_of(*slice), (std::vector<std::uint64_t>{1, 3, 5, 7})) << "the larger group wins";
    // Entries 1 to 5 lie exactly 4.0 s apart, so the time limit is inclusive. Entry 7 no longer
    // fits, and the group is back to three.
    slice = set.most_cohesive_slice(3, 0.82f, 4.0);
    ASSERT_TRUE(slice);
    EXPECT_EQ(ids_of(*slice), (std::vector<std::uint64_t>{1, 3, 5})) << "7 lies 7.5 s after 1";
}

TEST(PendingSet, AGreedyEarlyPickCanLoseToALaterSeedWhichComesFirst) {
    // Entry 1 is close to all; 2 is close only to 1, so seeds 1 and 2 stop at two members.
    const auto v = vectors::with_cosines({{1, .9, .9, .9}, {.9, 1, .7, .7}, {.9, .7, 1, .9}, {.9, .7, .9, 1}});
    PendingSet set;
    for (std::uint64_t i = 0; i < 4; ++i) ASSERT_EQ(set.admit(entry(i + 1, 1.0 + i, v[i])).kind, K::Admitted);
    // Seed 1 takes 2 first, as all three are at 0.9 to it, and then neither 3 nor 4 reaches 0.82
    // with 2. Seed 3 takes 1 and then 4, which is at 0.9 to both, so it is the first seed to reach
    // three members.
    const auto slice = set.most_cohesive_slice(3, 0.82f, 20.0);
    ASSERT_TRUE(slice);
    // The slice lists its seed first and then the members in the order they were picked, not in
    // time order.
    EXPECT_EQ(ids_of(*slice), (std::vector<std::uint64_t>{3, 1, 4}));
}

TEST(PendingSet, NothingBelowTheMinimumSize) {
    PendingSet set;
    // Even a minimum of zero gives no slice on an empty set, rather than an empty one.
    EXPECT_EQ(set.most_cohesive_slice(0, 0.82f, 20.0), std::nullopt);
    ASSERT_EQ(set.admit(entry(1, 1.0)).kind, K::Admitted);
    ASSERT_EQ(set.admit(entry(2, 2.0)).kind, K::Admitted);
    // The two entries are identical, so only their number stands in the way.
    EXPECT_EQ(set.most_cohesive_slice(3, 0.82f, 20.0), std::nullopt);
}

// ---- Promotion ----------------------------------------------------------------------------

std::vector<PendingEntry> slice_of(std::size_t n, double first = 10.0) {
    const auto v = vectors::all_at(n, 0.9);
    std::vector<PendingEntry> out;
    // Three entries lie at 10, 12 and 14 s; the span cases below are set around those first and
    // last times.
    for (std::size_t i = 0; i < n; ++i) out.push_back(entry(i + 1, first + 2.0 * static_cast<double>(i), v[i]));
    return out;
}

const CohesionInput kCoherent{.score = 0.9f, .verdict = CohesionVerdict::Coherent};
// Runs from before the first entry of a three-entry slice to after its last, so coverage is no
// obstacle unless a row replaces it.
const SpanInput kCovering{.start = 8.0, .end = 20.0, .confidence = 0.8f};

struct PromotionCase {
    const char* name;
    std::size_t slice_len;
    CohesionInput cohesion;
    SpanInput span;
    Corroboration corroboration;
    // For a deferral or a block the reason is compared as well.
    PromotionDecision want;   // Promote compares only its presence
};
void PrintTo(const PromotionCase& c, std::ostream* os) { *os << c.name; }

class Promotion : public ::testing::TestWithParam<PromotionCase> {};

TEST_P(Promotion, Decision) {
    const auto& c = GetParam();
    const auto got = PromotionEnsemble::evaluate(c.cohesion, c.span, 7, c.corroboration, slice_of(c.slice_len));
    // ASSERT is needed here: the std::get calls below would throw if the decision were of another
    // kind.
    ASSERT_EQ(got.index(), c.want.index());
    if (const auto* d = std::get_if<Defer>(&c.want)) {
        EXPECT_EQ(std::get<Defer>(got).reason, d->reason);
    } else if (const auto* b = std::get_if<Block>(&c.want)) {
        EXPECT_EQ(std::get<Block>(got).reason, b->reason);
    }
}

// The slice of two is mixed as well, yet it is blocked for its length, so length is checked first.
// "insufficient" has a score of 0.9, so the verdict decides and not the score. A span that only
// touches the first or last timestamp does not cover the slice, while one reaching 0.1 s into it
// does. The model's difference and confidence must both reach 0.6, which itself passes, and NaN
// fails. Having no corroboration does not prevent promotion; a model answer that is too weak does.
INSTANTIATE_TEST_SUITE_P(
    Rule, Promotion,
    ::testing::Values(
        PromotionCase{"slice_of_two_before_cohesion", 2, {.score = 0.1f, .verdict = CohesionVerdict::Mixed},
                      kCovering, TextCorroboration{3}, Block{BlockReason::BelowMinimumSliceLen}},
        PromotionCase{"mixed", 3, {.score = 0.6f, .verdict = CohesionVerdict::Mixed}, kCovering,
                      TextCorroboration{3}, Defer{DeferReason::InsufficientCohesion}},
        PromotionCase{"insufficient", 3, {.score = 0.9f, .verdict = CohesionVerdict::Insufficient}, kCovering,
                      TextCorroboration{3}, Defer{DeferReason::InsufficientCohesion}},
        PromotionCase{"span_ends_at_first_timestamp", 3, kCoherent, {.start = 2.0, .end = 10.0, .confidence = 0.8f},
                      TextCorroboration{3}, Defer{DeferReason::SpanCoverageTooShort}},
        PromotionCase{"span_starts_at_last_timestamp", 3, kCoherent, {.start = 14.0, .end = 30.0, .confidence = 0.8f},
                      TextCorroboration{3}, Defer{DeferReason::SpanCoverageTooShort}},
        PromotionCase{"span_overlaps_the_end", 3, kCoherent, {.start = 13.9, .end = 30.0, .confidence = 0.8f},
                      TextCorroboration{3}, Promote{}},
        PromotionCase{"llm_p_diff_0_59", 3, kCoherent, kCovering, LlmCorroboration{0.59f, 0.9f, 3},
                      Defer{DeferReason::NoCorroborating}},
        PromotionCase{"llm_confidence_0_59", 3, kCoherent, kCovering, LlmCorroboration{0.9f, 0.59f, 3},
                      Defer{DeferReason::NoCorroborating}},
        PromotionCase{"llm_nan", 3, kCoherent, kCovering, LlmCorroboration{vectors::kNaNf, 0.9f, 3},
                      Defer{DeferReason::NoCorroborating}},
        PromotionCase{"llm_0_6", 3, kCoherent, kCovering, LlmCorroboration{0.6f, 0.6f, 3}, Promote{}},
        PromotionCase{"whisper", 3, kCoherent, kCovering, WhisperCorroboration{3}, Promote{}},
        PromotionCase{"none", 3, kCoherent, kCovering, NoCorroboration{}, Promote{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Promotion, PromoteCarriesMembersEvidenceCentroidAndConfidence) {
    const auto slice = slice_of(3);
    const auto got = PromotionEnsemble::evaluate(kCoherent, kCovering, 7, LlmCorroboration{0.9f, 0.5f, 11}, slice);
    ASSERT_TRUE(std::holds_alternative<Defer>(got)) << "model confidence 0.5 is too low";
    const auto llm = PromotionEnsemble::evaluate(kCoherent, kCovering, 7, LlmCorroboration{0.9f, 0.75f, 11}, slice);
    const auto& p = std::get<Promote>(llm);
    EXPECT_EQ(p.members, (std::vector<std::uint64_t>{1, 2, 3}));
    // The first id is the one passed to evaluate, the second comes from the corroboration.
    EXPECT_EQ(p.evidence, (std::array<std::uint64_t, 2>{7, 11}));
    // The product is 0.54. The span's confidence of 0.8 and the model's confidence of 0.75 each
    // lower the result.
    EXPECT_FLOAT_EQ(p.confidence, 0.9f * 0.8f * 0.75f);
    // The plain mean of three unit vectors at pairwise 0.9 has a squared length of 8.4 / 9, about
    // 0.933, so this fails if the centroid is not normalised.
    EXPECT_NEAR(dot(p.centroid, p.centroid), 1.0f, 1e-5f) << "normalised";
    EXPECT_GT(dot(p.centroid, slice[0].embedding), 0.9f);

    // Out-of-range inputs are accepted: 1.5 × 2.0 would give 3, and the result is limited to 1.
    const auto text = PromotionEnsemble::evaluate({.score = 1.5f, .verdict = CohesionVerdict::Coherent},
                                                  {.start = 8, .end = 20, .confidence = 2.0f}, 7, NoCorroboration{},
                                                  slice);
    EXPECT_FLOAT_EQ(std::get<Promote>(text).confidence, 1.0f) << "clamped";
    // Without corroboration there is no second id, and its slot holds 0.
    EXPECT_EQ(std::get<Promote>(text).evidence[1], 0u);
}

TEST(Promotion, CancellingEmbeddingsGiveTheUnnormalisedMean) {
    auto slice = slice_of(3);
    // The first two vectors cancel and the third is zero, so the mean has no length. Dividing by
    // that length would fill the centroid with NaN; the zero mean is kept instead. The slice gets
    // this far because the cohesion verdict is passed in and not worked out from the embeddings.
    slice[0].embedding = vectors::axis(0);
    slice[1].embedding = vectors::axis(0, -1.0f);
    slice[2].embedding = vectors::filled(0.0f);
    const auto got = PromotionEnsemble::evaluate(kCoherent, kCovering, 7, TextCorroboration{3}, slice);
    EXPECT_EQ(std::get<Promote>(got).centroid, vectors::filled(0.0f));
}

}  // namespace
}  // namespace qv::diarization::wave11
