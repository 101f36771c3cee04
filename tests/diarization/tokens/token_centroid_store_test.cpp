// The token centroid store: which cluster a group joins, when a new one is founded, the voice
// families' agreement and the two consolidations.
#include "diarization/tokens/token_centroid_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "token_vectors.h"

namespace qv::diarization {
namespace {

// Stands for an unknown pitch. NaN never equals itself, so such values are checked with isnan and
// not with EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using Vec = std::vector<float>;
using token_vectors::at_cosine;
using token_vectors::axis;
using token_vectors::set_stat;

// Puts a centroid in place without going through spawn, so the test picks the id and the embedding
// is stored as given. The returned reference points into the vector and may dangle once another
// centroid is added; finish the writes to one centroid before calling this again, or index into
// the store.
TokenCentroid& add(TokenCentroidStore& store, std::int32_t id, Vec embedding, float f0 = kNaN) {
    TokenCentroid c;
    c.id = id;
    c.embedding = std::move(embedding);
    c.member_count = 1;
    c.f0 = f0;
    store.centroids.push_back(std::move(c));
    store.next_id = static_cast<std::uint32_t>(id) + 1;
    return store.centroids.back();
}

// Ids in stored order, so a comparison shows both which centroids are left after a consolidation
// and that they kept their places.
std::vector<std::int32_t> ids(const TokenCentroidStore& store) {
    std::vector<std::int32_t> out;
    for (const auto& c : store.centroids) out.push_back(c.id);
    return out;
}

// The decision itself stores nothing: after Spawn the store is still empty, because the caller has
// to call spawn. The fourth call therefore starts a new count at 1 instead of finding a cluster.
TEST(TokenCentroidStore, AnEmptyStoreHoldsTwiceThenSpawnsAndCountsAgain) {
    TokenCentroidStore store;
    const Vec q = axis(0);
    EXPECT_EQ(store.evaluate_spawn_or_stay(q, false, 0.0f, 0.75f), SpawnDecision(HoldPending{std::nullopt, 0.0f, 1}));
    EXPECT_EQ(store.evaluate_spawn_or_stay(q, false, 0.0f, 0.75f), SpawnDecision(HoldPending{std::nullopt, 0.0f, 2}));
    EXPECT_EQ(store.evaluate_spawn_or_stay(q, false, 0.0f, 0.75f), SpawnDecision(Spawn{}));
    EXPECT_EQ(store.pending_rejections, 0u);
    EXPECT_EQ(store.evaluate_spawn_or_stay(q, false, 0.0f, 0.75f), SpawnDecision(HoldPending{std::nullopt, 0.0f, 1}));
}

TEST(TokenCentroidStore, AcceptsAtTheThresholdCorroboratesJustBelowAndHoldsUnder) {
    struct Case {
        const char* name;
        float cos;
        SpawnDecision want;
    };
    // At threshold 0.5 the lower edge of the corroboration band lies between 0.44 and 0.46. The
    // rejected case still names centroid 7 and its cosine as the fallback.
    const std::vector<Case> cases = {
        {"at_threshold", 0.5f, StayWith{7, 0.5f, SpawnDecisionKind::StrongAccept}},
        {"in_band", 0.46f, StayWith{7, 0.46f, SpawnDecisionKind::CorroborateAccept}},
        {"below_band", 0.44f, HoldPending{7, 0.44f, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, since the rejection count lives in the store and would carry
        // over from one case to the next.
        TokenCentroidStore store;
        add(store, 7, axis(0));
        EXPECT_EQ(store.evaluate_spawn_or_stay(at_cosine(c.cos), false, 0.0f, 0.5f), c.want);
    }
}

// The calls run hold, accept, hold, hold, spawn. Without the reset the first hold would still
// count, the spawn would come one call earlier, and the last call would be a hold again.
TEST(TokenCentroidStore, AnAcceptanceResetsTheHoldCounter) {
    TokenCentroidStore store;
    add(store, 1, axis(0));
    (void)store.evaluate_spawn_or_stay(at_cosine(0.1f), false, 0.0f, 0.5f);
    EXPECT_EQ(store.pending_rejections, 1u);
    (void)store.evaluate_spawn_or_stay(at_cosine(0.9f), false, 0.0f, 0.5f);
    EXPECT_EQ(store.pending_rejections, 0u);
    (void)store.evaluate_spawn_or_stay(at_cosine(0.1f), false, 0.0f, 0.5f);
    (void)store.evaluate_spawn_or_stay(at_cosine(0.1f), false, 0.0f, 0.5f);
    EXPECT_EQ(store.evaluate_spawn_or_stay(at_cosine(0.1f), false, 0.0f, 0.5f), SpawnDecision(Spawn{}));
}

TEST(TokenCentroidStore, TheF0GateVetoesFarPitchesAndWithholdsCorroboration) {
    struct Case {
        const char* name;
        float centroid_f0;
        // When false, f0_hz is ignored: no_segment_f0 has the same 140 Hz against 180 Hz as the
        // vetoed first case and is accepted.
        bool f0_present;
        float f0_hz;
        float cos;
        SpawnDecision want;
    };
    // The pitch weight decides whether a centroid may accept; it does not scale the cosine that is
    // compared or reported. At d = 30 a cosine of 0.5 still meets the threshold of 0.5 and is
    // returned as 0.5, although the weight is 0.57. The last three cases each lack a pitch in a
    // different way, and each switches the gate off.
    const std::vector<Case> cases = {
        // d = 40: weight 0.29, never accepted, still the fallback.
        {"d40_high_cosine", 180.0f, true, 140.0f, 0.99f, HoldPending{3, 0.99f, 1}},
        // d = 30: weight 0.57, accepted as strong, not corroborated.
        {"d30_strong", 180.0f, true, 150.0f, 0.5f, StayWith{3, 0.5f, SpawnDecisionKind::StrongAccept}},
        {"d30_band", 180.0f, true, 150.0f, 0.46f, HoldPending{3, 0.46f, 1}},
        {"d10_band", 180.0f, true, 170.0f, 0.46f, StayWith{3, 0.46f, SpawnDecisionKind::CorroborateAccept}},
        {"no_segment_f0", 180.0f, false, 140.0f, 0.99f, StayWith{3, 0.99f, SpawnDecisionKind::StrongAccept}},
        {"nan_segment_f0", 180.0f, true, kNaN, 0.99f, StayWith{3, 0.99f, SpawnDecisionKind::StrongAccept}},
        {"unknown_centroid_f0", kNaN, true, 140.0f, 0.99f, StayWith{3, 0.99f, SpawnDecisionKind::StrongAccept}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenCentroidStore store;
        add(store, 3, axis(0), c.centroid_f0);
        EXPECT_EQ(store.evaluate_spawn_or_stay(at_cosine(c.cos), c.f0_present, c.f0_hz, 0.5f), c.want);
    }
}

// The first centroid has cosine 1.0 but is vetoed by pitch; the second has 0.8 and is 2 Hz away,
// so it clears the threshold of 0.5. The search must go on past a vetoed best match, or this
// segment would be held.
TEST(TokenCentroidStore, AVetoedCentroidLeavesTheNextBestToAccept) {
    TokenCentroidStore store;
    add(store, 1, axis(0), 180.0f);   // closest, but 40 Hz away
    add(store, 2, at_cosine(0.8f), 142.0f);
    const auto d = store.evaluate_spawn_or_stay(axis(0), true, 140.0f, 0.5f);
    // Asserted first, because std::get on another alternative throws.
    ASSERT_TRUE(std::holds_alternative<StayWith>(d));
    EXPECT_EQ(std::get<StayWith>(d).cluster_id, 2);
}

TEST(TokenCentroidStore, TiesGoToTheEarlierCentroid) {
    TokenCentroidStore store;
    add(store, 4, axis(0));
    add(store, 9, axis(0));
    const auto c = store.classify(axis(0));
    ASSERT_TRUE(c);
    // Both centroids score 1.0, so only their order separates best from runner-up. A replacement
    // on equal scores would swap the two ids.
    EXPECT_EQ(c->best, (ClusterScore{4, 1.0f}));
    EXPECT_EQ(c->runner_up, (ClusterScore{9, 1.0f}));
    EXPECT_EQ(store.evaluate_spawn_or_stay(axis(0), false, 0.0f, 0.5f),
              SpawnDecision(StayWith{4, 1.0f, SpawnDecisionKind::StrongAccept}));
    // The fallback of a hold follows the same tie rule: both centroids are at 0.1 and the earlier
    // one, 4, is named.
    EXPECT_EQ(store.evaluate_spawn_or_stay(at_cosine(0.1f), false, 0.0f, 0.5f), SpawnDecision(HoldPending{4, 0.1f, 1}));
}

TEST(TokenCentroidStore, ClassifyKeepsTheBestTwoOfTheQuerysLength) {
    TokenCentroidStore store;
    add(store, 1, at_cosine(0.2f));
    add(store, 2, at_cosine(0.9f));
    add(store, 3, axis(0, 64));   // another space: never compared
    add(store, 4, at_cosine(0.5f));
    const auto c = store.classify(axis(0));
    ASSERT_TRUE(c);
    // Compared over the shorter length, centroid 3 would score 1.0 and come first. It is left out,
    // so 0.9 and 0.5 are the best two, wherever they stand in the store.
    EXPECT_EQ(c->best, (ClusterScore{2, 0.9f}));
    EXPECT_EQ(c->runner_up, (ClusterScore{4, 0.5f}));

    TokenCentroidStore one;
    add(one, 1, axis(0));
    // A single comparable centroid gives a result without a runner-up, while an empty store gives
    // no result at all. Callers have to check both optionals.
    EXPECT_FALSE(one.classify(axis(0))->runner_up);
    EXPECT_FALSE(TokenCentroidStore{}.classify(axis(0)));
}

// The store holds two centroids, yet the holds look like those of an empty store: no fallback id
// and a cosine of 0. A query of length 128 has nothing to compare with among vectors of length
// 256, and the usual count of two holds before a spawn still applies.
TEST(TokenCentroidStore, AQueryOfAnotherLengthFindsNothingAndSpawnsOnTheThirdCall) {
    TokenCentroidStore store;
    add(store, 1, axis(0, 256));
    add(store, 2, axis(1, 256));
    const Vec q = axis(0, 128);
    EXPECT_FALSE(store.classify(q));
    EXPECT_EQ(store.evaluate_spawn_or_stay(q, false, 0.0f, 0.5f), SpawnDecision(HoldPending{std::nullopt, 0.0f, 1}));
    EXPECT_EQ(store.evaluate_spawn_or_stay(q, false, 0.0f, 0.5f), SpawnDecision(HoldPending{std::nullopt, 0.0f, 2}));
    EXPECT_EQ(store.evaluate_spawn_or_stay(q, false, 0.0f, 0.5f), SpawnDecision(Spawn{}));
}

TEST(TokenCentroidStore, CosineToAnswersOnlyForAKnownIdOfTheSameLength) {
    TokenCentroidStore store;
    add(store, 5, axis(0));
    // 0.25 has an exact float form, which lets this be an exact comparison.
    EXPECT_EQ(store.cosine_to(5, at_cosine(0.25f)), 0.25f);
    EXPECT_FALSE(store.cosine_to(6, axis(0)));
    EXPECT_FALSE(store.cosine_to(5, axis(0, 64)));
}

TEST(TokenCentroidStore, SpawnIssuesIdsFromOneAndNormalisesAllButNearZeroVectors) {
    TokenCentroidStore store;
    // The length of (3, 4) is 5, which gives (0.6, 0.8).
    EXPECT_EQ(store.spawn(Vec{3.0f, 4.0f}, 12.5), 1);
    // A zero vector has no direction, and dividing by its length would fill it with NaN. It is
    // stored unchanged and still gets an id and a place.
    EXPECT_EQ(store.spawn(Vec(128, 0.0f), 13.0), 2);
    ASSERT_EQ(store.centroids.size(), 2u);
    const auto& first = store.centroids[0];
    EXPECT_FLOAT_EQ(first.embedding[0], 0.6f);
    EXPECT_FLOAT_EQ(first.embedding[1], 0.8f);
    EXPECT_EQ(first.member_count, 1u);
    EXPECT_EQ(first.first_seen, 12.5);
    EXPECT_EQ(first.last_seen, 12.5);
    EXPECT_FALSE(first.label);
    EXPECT_TRUE(std::isnan(first.f0));
    EXPECT_EQ(first.f0_count, 0u);
    EXPECT_EQ(store.centroids[1].embedding, Vec(128, 0.0f));
    EXPECT_EQ(store.next_id, 3u);

    // Clearing also restarts the ids, so an id kept from before a clear can later name a different
    // speaker.
    store.clear();
    EXPECT_TRUE(store.centroids.empty());
    EXPECT_EQ(store.spawn(axis(0), 0.0), 1);
}

TEST(TokenCentroidStore, FragmentProfilesFoldByWelfordSkippingWhatIsMissing) {
    TokenCentroidStore store;
    add(store, 1, axis(0));
    // The running mean goes 100, 105, 110, and m2 grows by 0, then 10 * 5 = 50, then 15 * 10 =
    // 150, which makes 200. Each slot counts its own samples, so the NaN and infinite values
    // beside the pitch leave their slots at zero without holding the pitch back.
    for (float v : {100.0f, 110.0f, 120.0f}) {
        FragmentProfile f;
        f[ProfileSlot::F0Mean] = v;
        f[ProfileSlot::RmsMean] = kNaN;
        f[ProfileSlot::HnrDb] = std::numeric_limits<float>::infinity();
        store.apply_fragment_profile(1, f);
    }
    store.apply_fragment_profile(99, FragmentProfile{{100.0f}});   // unknown: ignored
    const auto& p = store.centroids[0].profile;
    const auto& f0 = p[static_cast<std::size_t>(ProfileSlot::F0Mean)];
    EXPECT_EQ(f0.count, 3u);
    EXPECT_FLOAT_EQ(f0.mean, 110.0f);
    EXPECT_FLOAT_EQ(f0.m2, 200.0f);
    EXPECT_EQ(p[static_cast<std::size_t>(ProfileSlot::RmsMean)].count, 0u);
    EXPECT_EQ(p[static_cast<std::size_t>(ProfileSlot::HnrDb)].count, 0u);
}

TEST(TokenCentroidStore, CategoryScoresNeedTwoSamplesPerMeasure) {
    TokenCentroid c;
    // The arguments after the slot are the mean, m2 and the sample count. One sample gives no
    // spread, so the measure is treated as missing even though the fragment matches its mean
    // exactly.
    set_stat(c, ProfileSlot::F0Mean, 120.0f, 0.0f, 1);
    set_stat(c, ProfileSlot::RmsMean, 0.1f, 0.0f, 1);
    FragmentProfile f;
    f[ProfileSlot::F0Mean] = 120.0f;
    f[ProfileSlot::RmsMean] = 0.1f;
    const auto s = c.category_scores(f, 0.7f);
    // The speaker score counts as present without any acoustic evidence, so 1 is the lowest count
    // a cosine alone gives.
    EXPECT_EQ(s.present, 1);
    for (std::size_t k = 0; k < kAcousticFamilyCount; ++k) EXPECT_TRUE(std::isnan(s.scores[k])) << k;
    // The cosine is mapped from [-1, 1] to [0, 1]: (0.7 + 1) / 2 = 0.85.
    EXPECT_FLOAT_EQ(s[CategoryFamily::SpeakerId], 0.85f);
}

TEST(TokenCentroidStore, ZScoresFallLinearlyFromOneAndAHalfToThree) {
    struct Case {
        float value;
        float want;
    };
    // Mean 100 with no spread: the pitch floor of 10 Hz is the deviation.
    for (const auto& c : std::vector<Case>{{115.0f, 1.0f}, {130.0f, 0.0f}, {122.5f, 0.5f}, {85.0f, 1.0f}, {140.0f, 0.0f}}) {
        SCOPED_TRACE(c.value);
        TokenCentroid centroid;
        // With m2 at 0 the deviation would be 0 and z undefined, hence the floor. At 122.5 z is
        // 2.25, and (3 - 2.25) / 1.5 = 0.5. At 85 z is 1.5 as at 115, since the side does not
        // matter, and at 140 z is 4 and the score stops at 0.
        set_stat(centroid, ProfileSlot::F0Mean, 100.0f, 0.0f, 4);
        FragmentProfile f;
        f[ProfileSlot::F0Mean] = c.value;
        EXPECT_FLOAT_EQ(centroid.category_scores(f, 1.0f)[CategoryFamily::Pitch], c.want);
    }
}

TEST(TokenCentroidStore, FamiliesTakeTheWorstFormantAndPhonationAndAverageTheRest) {
    TokenCentroid c;
    // sd = sqrt(m2 / 3) = 100.
    for (auto slot : {ProfileSlot::FormantF1, ProfileSlot::FormantF2, ProfileSlot::JitterPct,
                      ProfileSlot::SpectralCentroid, ProfileSlot::SpectralRolloff, ProfileSlot::VoicedFraction})
        set_stat(c, slot, 1000.0f, 30000.0f, 4);
    FragmentProfile f;
    f[ProfileSlot::FormantF1] = 1000.0f;    // z 0 -> 1
    f[ProfileSlot::FormantF2] = 1225.0f;    // z 2.25 -> 0.5
    f[ProfileSlot::JitterPct] = 1300.0f;    // z 3 -> 0
    f[ProfileSlot::SpectralCentroid] = 1000.0f;   // floor 300 over the spread
    f[ProfileSlot::SpectralRolloff] = 2125.0f;    // z 2.25 over the floor of 500
    f[ProfileSlot::VoicedFraction] = 1000.0f;
    const auto s = c.category_scores(f, -3.0f);   // clamped to -1
    // The worse of F1 (1) and F2 (0.5). An average would give 0.75 and hide the formant that does
    // not fit.
    EXPECT_FLOAT_EQ(s[CategoryFamily::Formants], 0.5f);
    EXPECT_FLOAT_EQ(s[CategoryFamily::Phonation], 0.0f);
    // The average of 1 and 0.5. Without the floor, rolloff would be judged against its spread of
    // 100, score 0 and pull the average down to 0.5.
    EXPECT_FLOAT_EQ(s[CategoryFamily::Spectral], 0.75f);
    EXPECT_FLOAT_EQ(s[CategoryFamily::Voicing], 1.0f);
    // Families without a usable measure are NaN and not 0: a 0 would read as a clear mismatch.
    EXPECT_TRUE(std::isnan(s[CategoryFamily::Pitch]));
    EXPECT_TRUE(std::isnan(s[CategoryFamily::Energy]));
    // The clamp comes before the mapping: -1 gives 0, where an unclamped -3 would give -1.
    EXPECT_FLOAT_EQ(s[CategoryFamily::SpeakerId], 0.0f);
    // Four acoustic families and the speaker score. Scores of 0 count as present; only the two NaN
    // families do not.
    EXPECT_EQ(s.present, 5);
}

// Two centroids of one direction, so consolidate_by_cosine merges them at any threshold.
struct MergeCase {
    const char* name;
    std::uint64_t count_a, count_b;
    double first_seen_a, first_seen_b;
    // The id that stays, 1 for the first centroid or 2 for the second.
    std::int32_t survivor;
};

TEST(TokenCentroidStore, TheSurvivorHasMoreMembersThenTheEarlierFirstSightingThenTheEarlierPlace) {
    // In the two unequal cases the larger cluster was first seen at 50 s and the smaller at 1 s,
    // which shows that the member count outranks the sighting time. The time decides only between
    // equal counts, as with 20 s against 10 s, and the place only when both are equal.
    const std::vector<MergeCase> cases = {
        {"three_against_three_later_first", 3, 3, 20.0, 10.0, 2},
        {"five_into_two", 2, 5, 1.0, 50.0, 2},
        {"two_into_five", 5, 2, 50.0, 1.0, 1},
        {"all_equal", 3, 3, 10.0, 10.0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenCentroidStore store;
        add(store, 1, axis(0)).member_count = c.count_a;
        store.centroids[0].first_seen = c.first_seen_a;
        add(store, 2, axis(0)).member_count = c.count_b;
        store.centroids[1].first_seen = c.first_seen_b;
        const std::int32_t loser = c.survivor == 1 ? 2 : 1;
        // The map leads from the id that vanished to the id that replaced it, which is what a
        // caller needs to relabel rows.
        EXPECT_EQ(store.consolidate_by_cosine(0.9f), (MergeMap{{loser, c.survivor}}));
        EXPECT_EQ(ids(store), std::vector<std::int32_t>{c.survivor});
        EXPECT_EQ(store.centroids[0].member_count, c.count_a + c.count_b);
    }
}

TEST(TokenCentroidStore, AMergeWeighsEmbeddingsByMembersAndKeepsTheSurvivorsIdentity) {
    TokenCentroidStore store;
    auto& s = add(store, 1, axis(0));
    s.member_count = 3;
    s.first_seen = 5.0;
    s.last_seen = 20.0;
    s.var = 0.1f;
    s.f0 = 120.0f;
    s.f0_count = 2;
    set_stat(s, ProfileSlot::F0Mean, 100.0f, 50.0f, 2);
    auto& l = add(store, 2, at_cosine(0.8f));
    // One member against three makes this the loser, although it was seen first. Its cosine of 0.8
    // is above the threshold of 0.75 used below.
    l.member_count = 1;
    l.first_seen = 1.0;
    l.last_seen = 30.0;
    l.var = 0.3f;
    l.f0 = 200.0f;
    l.label = "Speaker 2";
    set_stat(l, ProfileSlot::F0Mean, 110.0f, 20.0f, 3);
    add(store, 3, axis(5));   // unrelated, keeps its place

    EXPECT_EQ(store.consolidate_by_cosine(0.75f), (MergeMap{{2, 1}}));
    ASSERT_EQ(ids(store), (std::vector<std::int32_t>{1, 3}));
    const auto& m = store.centroids[0];
    // (3·(1, 0) + (0.8, 0.6)) / 4 = (0.95, 0.15), then unit length.
    const float norm = std::sqrt(0.95f * 0.95f + 0.15f * 0.15f);
    EXPECT_NEAR(m.embedding[0], 0.95f / norm, 1e-6);
    EXPECT_NEAR(m.embedding[1], 0.15f / norm, 1e-6);
    EXPECT_EQ(m.member_count, 4u);
    // The survivor's own first sighting stays, even though the loser's 1.0 is earlier; only the
    // last sighting takes the later of the two.
    EXPECT_EQ(m.first_seen, 5.0);
    EXPECT_EQ(m.last_seen, 30.0);
    // The plain mean of 0.1 and 0.3. Weighted by members like the embedding, it would be 0.15.
    EXPECT_FLOAT_EQ(m.var, 0.2f);
    // The pitch and its count stay the survivor's, and the loser's 200 Hz is not mixed in.
    EXPECT_EQ(m.f0, 120.0f);
    EXPECT_EQ(m.f0_count, 2u);
    // The survivor had no label, so the loser's is taken over and the name is not lost.
    EXPECT_EQ(m.label, "Speaker 2");
    // The cosine consolidation leaves the survivor's profile as it was.
    const auto& f0 = m.profile[static_cast<std::size_t>(ProfileSlot::F0Mean)];
    EXPECT_EQ(f0.count, 2u);
    EXPECT_EQ(f0.mean, 100.0f);
}

TEST(TokenCentroidStore, ALabelledSurvivorKeepsItsOwnLabel) {
    TokenCentroidStore store;
    add(store, 1, axis(0)).label = "Ana";
    // Makes the first centroid the survivor by member count, with a label on both sides of the
    // merge.
    store.centroids[0].member_count = 2;
    add(store, 2, axis(0)).label = "Speaker 2";
    store.consolidate_by_cosine(0.5f);
    EXPECT_EQ(store.centroids[0].label, "Ana");
}

// Centroids 1 and 3 are at 0.95, 2 and 3 at about 0.947, so the order of merging decides the
// result. Once 3 is in 1, the merged direction is only about 0.885 from 2, below 0.9, and 2 stays.
// Merging the first pair over the threshold, or keeping the old cosines after a merge, could give
// another grouping. The pair of length 64 merges with each other but not with 4.
TEST(TokenCentroidStore, TheCosineConsolidationMergesTheClosestPairFirstAndStopsBelowTheThreshold) {
    TokenCentroidStore store;
    add(store, 1, axis(0));
    add(store, 2, at_cosine(0.8f));
    add(store, 3, at_cosine(0.95f));
    add(store, 4, axis(3));
    add(store, 5, axis(3, 64));   // another space
    add(store, 6, axis(3, 64));
    const MergeMap map = store.consolidate_by_cosine(0.9f);
    EXPECT_EQ(map, (MergeMap{{6, 5}, {3, 1}}));
    EXPECT_EQ(ids(store), (std::vector<std::int32_t>{1, 2, 4, 5}));
}

// Three centroids with the same voice on four families and near embeddings.
TokenCentroidStore agreeing_three() {
    // The member counts 5, 3 and 1 fix who survives each merge. The cosines are 0.99 between the
    // first two, 0.9 between first and third and about 0.95 between second and third; the acoustic
    // statistics are identical, so a test can break one condition at a time.
    TokenCentroidStore store;
    const std::vector<std::pair<Vec, std::uint64_t>> made = {{axis(0), 5}, {at_cosine(0.99f), 3}, {at_cosine(0.9f), 1}};
    std::int32_t id = 1;
    for (const auto& [v, n] : made) {
        auto& c = add(store, id, v);
        c.member_count = n;
        c.first_seen = id;
        set_stat(c, ProfileSlot::F0Mean, 120.0f, 100.0f, 4);
        set_stat(c, ProfileSlot::RmsMean, 0.1f, 0.0003f, 4);
        set_stat(c, ProfileSlot::HnrDb, 12.0f, 3.0f, 4);
        set_stat(c, ProfileSlot::SpectralCentroid, 1500.0f, 30000.0f, 4);
        ++id;
    }
    return store;
}

TEST(TokenCentroidStore, AgreeingCentroidsMergeOneByOneIntoTheEarlierSurvivor) {
    auto store = agreeing_three();
    const MergeMap map = store.consolidate_with_categories(0.7f);
    // Both losers point straight at 1, with no chain to follow.
    EXPECT_EQ(map, (MergeMap{{2, 1}, {3, 1}}));
    ASSERT_EQ(ids(store), std::vector<std::int32_t>{1});
    EXPECT_EQ(store.centroids[0].member_count, 9u);
    // Profiles merge: three runs of four samples each.
    EXPECT_EQ(store.centroids[0].profile[static_cast<std::size_t>(ProfileSlot::F0Mean)].count, 12u);
    // The three means are equal, so nothing is added for a gap between them and the m2 values
    // simply sum: 3 * 100.
    EXPECT_FLOAT_EQ(store.centroids[0].profile[static_cast<std::size_t>(ProfileSlot::F0Mean)].m2, 300.0f);
}

TEST(TokenCentroidStore, AgreementMustReachTheMinimumOnEveryFamilyAndTheCosine) {
    struct Case {
        const char* name;
        void (*change)(TokenCentroidStore&);
        float min_score;
        MergeMap want;
    };
    // At 0.999 even the closest pair fails, whether by its cosine of 0.99 or by the mapped (1 +
    // 0.99) / 2 = 0.995.
    const std::vector<Case> cases = {
        {"cosine_too_low", [](TokenCentroidStore&) {}, 0.999f, {}},
        {"one_voice_far_away",
         [](TokenCentroidStore& s) {
             // Moves the second and third to 220 Hz and leaves the first at 120, a gap of 100 Hz
             // against a spread of about 6. The pitch keeps the first apart in spite of its near
             // embedding, while the other two still agree and merge into the one with more
             // members.
             for (std::size_t i = 1; i < 3; ++i) set_stat(s.centroids[i], ProfileSlot::F0Mean, 220.0f, 100.0f, 4);
         },
         0.7f, {{3, 2}}},
        {"one_acoustic_family_only",
         [](TokenCentroidStore& s) {
             for (auto& c : s.centroids) {
                 set_stat(c, ProfileSlot::RmsMean, 0, 0, 0);
                 set_stat(c, ProfileSlot::HnrDb, 0, 0, 0);
                 // A count of 1 is below the two samples a measure needs, so this family is
                 // missing just like the two with a count of 0. Pitch alone agrees perfectly, and
                 // that is not enough evidence for a merge.
                 set_stat(c, ProfileSlot::SpectralCentroid, 0, 0, 1);
             }
         },
         0.7f, {}},
        {"no_samples",
         [](TokenCentroidStore& s) {
             // Run with a minimum of 0, so no score could be too low: the merge is refused because
             // there is nothing to compare.
             for (auto& c : s.centroids) c.profile = {};
         },
         0.0f, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, as both the change and the consolidation alter the store.
        auto store = agreeing_three();
        c.change(store);
        EXPECT_EQ(store.consolidate_with_categories(c.min_score), c.want);
    }
}

TEST(TokenCentroidStore, MergedProfilesPoolTheirSpreads) {
    TokenCentroidStore store = agreeing_three();
    // Drops the third centroid, so that one merge is examined alone with 4 and 3 pitch samples.
    store.centroids.resize(2);
    // The loser's spread and the gap between the means both widen the pooled m2.
    set_stat(store.centroids[1], ProfileSlot::F0Mean, 125.0f, 40.0f, 3);
    set_stat(store.centroids[0], ProfileSlot::HnrDb, 0, 0, 0);   // survivor without: copied
    ASSERT_EQ(store.consolidate_with_categories(0.7f), (MergeMap{{2, 1}}));
    const auto& p = store.centroids[0].profile;
    const auto& f0 = p[static_cast<std::size_t>(ProfileSlot::F0Mean)];
    EXPECT_EQ(f0.count, 7u);
    EXPECT_FLOAT_EQ(f0.mean, (120.0f * 4 + 125.0f * 3) / 7);
    // The gap term is n1 * n2 / (n1 + n2) times the squared gap of 5 Hz: 12 / 7 * 25 is about
    // 42.9, which gives about 182.9 in all. Adding the two spreads alone would make the merged
    // voice look steadier than its samples are.
    EXPECT_FLOAT_EQ(f0.m2, 100.0f + 40.0f + (3.0f * 4.0f / 7.0f) * 25.0f);
    const auto& hnr = p[static_cast<std::size_t>(ProfileSlot::HnrDb)];
    EXPECT_EQ(hnr.count, 4u);
    EXPECT_EQ(hnr.mean, 12.0f);
}

// The text is matched exactly, so a change of format shows up here. A float prints in short form
// but keeps a decimal, 0.81 and 0.0, and an optional id prints as None or Some(4).
TEST(TokenCentroidStore, DecisionsPrintAsTheirVariantAndFields) {
    EXPECT_EQ(to_string(SpawnDecision(Spawn{})), "Spawn");
    EXPECT_EQ(to_string(SpawnDecision(StayWith{3, 0.81f, SpawnDecisionKind::CorroborateAccept})),
              "StayWith { cluster_id: 3, cosine: 0.81, kind: CorroborateAccept }");
    EXPECT_EQ(to_string(SpawnDecision(HoldPending{std::nullopt, 0.0f, 2})),
              "HoldPending { fallback_cluster_id: None, fallback_cosine: 0.0, pending_rejections: 2 }");
    EXPECT_EQ(to_string(SpawnDecision(HoldPending{4, 0.5f, 1})),
              "HoldPending { fallback_cluster_id: Some(4), fallback_cosine: 0.5, pending_rejections: 1 }");
}

}  // namespace
}  // namespace qv::diarization
