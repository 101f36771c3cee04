// The support-filtered EM pass: merges before anything is evaluated, the support filter, the
// support thresholds with the intro guard and the singleton floor, promotion, projection and
// holding, when assign-only evidence may become support; and the refit that rebuilds every
// centroid from support alone.
#include "diarization/tokens/token_em_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diarization/diarization_switches.h"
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
using token_vectors::set_stat;
using Vec = std::vector<float>;
using A = IdentityAuthority;

// Reads one `name=value` field from a log line. The space put before the name keeps it from
// matching the tail of a longer name, which also means that a field at the very start of a line is
// not found.
std::string line_field(const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return "(absent)";
    // The 2 covers the leading space and the equals sign around the name.
    const auto begin = at + name.size() + 2;
    // For the last field `find` returns npos. The length is then huge and `substr` cuts it at the
    // end of the line.
    return line.substr(begin, line.find(' ', begin) - begin);
}

struct EmPassTest : ::testing::Test {
    test::LogCapture logs{true};
    test::ScopedSwitches<DiarizationSwitches> defaults{DiarizationSwitches{}};
    TokenCentroidStore store;
    TokenEmbeddingArchive archive;

    // A centroid with `members` members; ids follow creation order from 1.
    std::int32_t centroid(const Vec& e, std::uint64_t members, std::optional<std::string> label = std::nullopt) {
        // The spawn time of 1.0 differs from the pass time of 100.0, so a test can tell an old
        // sighting from a new one. The member count is set by hand because the support threshold
        // is chosen from it.
        const auto id = store.spawn(e, 1.0);
        store.find(id)->member_count = members;
        store.find(id)->label = std::move(label);
        return id;
    }

    EmPassResult run(const std::set<std::uint32_t>* eligible, float merge = 0.95f) {
        // Tick 9 shows up as the label tick of relabelled tokens and 100.0 as the last sighting of
        // refitted centroids.
        return run_em_pass_with_support_filter(store, archive, 9, eligible, merge, 100.0);
    }

    // Returns null when the segment was not reassigned. The pointer refers into `r`, so the result
    // must outlive it.
    const SegmentReassign* reassign_of(const EmPassResult& r, std::uint32_t seq) {
        for (const auto& s : r.reassigns)
            if (s.segment_seq == seq) return &s;
        return nullptr;
    }

    std::vector<A> authorities(std::uint32_t seq) const { return token_segments::authorities(archive, seq); }
};

TEST_F(EmPassTest, NearDuplicatesMergeBeforeAnySegmentIsEvaluated) {
    // A cosine of 0.9 is under the default merge threshold of 0.95, so this test passes 0.88 to
    // make the two centroids merge.
    const Vec near = blend(axis(0), axis(1), 0.9f);
    centroid(axis(0), 10);
    centroid(near, 3);
    archive_segment(archive, near, 50, 2, A::Support);
    const std::set<std::uint32_t> eligible{50};
    const auto r = run(&eligible, 0.88f);

    // The map goes from the absorbed id to the survivor.
    EXPECT_EQ(r.merges, (MergeMap{{2, 1}}));
    EXPECT_EQ(r.merge_count, 1u);
    for (const auto& e : archive.entries) EXPECT_EQ(e.cluster_id, 1);
    // Re-keyed before step 3, the segment already carries its survivor: nothing to relabel.
    EXPECT_TRUE(r.reassigns.empty());
    ASSERT_EQ(store.centroids.size(), 1u);
    EXPECT_EQ(store.centroids[0].id, 1);
    // The refit replaces the earlier counts of 10 and 3 with the four support tokens in the
    // archive; it does not add them up to 13.
    EXPECT_EQ(store.centroids[0].member_count, 4u);
}

TEST_F(EmPassTest, AnEmptyEligibleSetDemotesEverySupportToken) {
    centroid(axis(0), 10);
    centroid(axis(1), 10);
    archive_segment(archive, axis(0), 10, 1, A::Support);
    // Support without a cluster. Demotion depends on the label: a segment with a cluster falls to
    // assign-only, while this one has nothing to be assigned to and falls to pending.
    archive_segment(archive, axis(1), 11, -1, A::Support);
    archive_segment(archive, axis(1), 12, 2, A::AssignOnly);
    // The address of an empty set is passed, which means that no segment is eligible. A null
    // pointer would leave the support as it is.
    const std::set<std::uint32_t> none;
    const auto r = run(&none);

    EXPECT_EQ(authorities(10), std::vector<A>(4, A::AssignOnly));
    EXPECT_EQ(authorities(11), std::vector<A>(4, A::Pending));
    EXPECT_EQ(authorities(12), std::vector<A>(4, A::AssignOnly));
    EXPECT_TRUE(r.reassigns.empty());
    EXPECT_TRUE(logs.lines_starting("[support-bootstrap]").empty());
    EXPECT_EQ(r.centroid_count, 0u) << "no support evidence is left to rebuild a centroid from";
}

// A segment that is not eligible, against a support centroid of `members` members: the ramp of
// the support threshold, stricter for young centroids over the first 20 segments.
struct SupportThresholdCase {
    const char* name;
    // Spaces are told apart by dimension. For the same member count the 64-dimension thresholds
    // are 0.25 lower: 0.60, 0.55 and 0.50 against 0.85, 0.80 and 0.75.
    std::size_t dim;
    std::uint64_t members;
    std::uint32_t seq;
    float threshold;
    // Whether the intro guard line is expected, on both sides of the threshold.
    bool intro_guard;
};

class EmSupportThreshold : public EmPassTest, public ::testing::WithParamInterface<SupportThresholdCase> {};

TEST_P(EmSupportThreshold, ProjectsAtTheThresholdAndHoldsBelow) {
    const auto& c = GetParam();
    test::ScopedSwitches on(&DiarizationSwitches::identity_signal_audit, true);
    // Each threshold is probed just above and just below, for example 0.902 and 0.898 for 0.90.
    // The exact value is left out, since rounding in the cosine could tip it either way.
    for (float delta : {0.002f, -0.002f}) {
        SCOPED_TRACE(delta);
        // Both rounds expect the centroid to be cluster 1, so the store has to start afresh.
        store.clear();
        archive.clear();
        logs.clear();
        centroid(axis(0, c.dim), c.members);
        // The cluster needs support of its own: member count alone does not make it a support
        // centroid.
        archive_segment(archive, axis(0, c.dim), 100, 1, A::Support);
        archive_segment(archive, at_cosine(c.threshold + delta, c.dim), c.seq, -1, A::Pending);
        const auto r = run(nullptr);

        EXPECT_EQ(reassign_of(r, c.seq) != nullptr, delta > 0);
        const std::string intro = fmt::format(
            "[cluster.intro_guard] seg={} elapsed<~90s: using threshold=0.90 (INTRO) instead of 0.85 (COLD)", c.seq);
        // The guard is logged when the threshold is chosen, so its line does not depend on whether
        // the segment is then projected or held.
        EXPECT_EQ(logs.contains(intro), c.intro_guard);
        // The space after the number keeps segment 12 from also matching 120 and the like.
        const auto audit_lines =
            logs.lines_starting(fmt::format("[identity-signal-audit] stage=live_em_reclass seg={} ", c.seq));
        ASSERT_EQ(audit_lines.size(), 1u);
        EXPECT_EQ(line_field(audit_lines[0], "threshold"), fmt::format("{:.3f}", c.threshold));
        EXPECT_EQ(line_field(audit_lines[0], "prediction"),
                  delta > 0 ? "project_assign_only" : "hold_below_support_threshold");
    }
}

// The guard lifts 0.85 to 0.90 only when three things meet: few members, an early segment and the
// 128-dimension space. Segment 25 lacks the second, 30 members lack the first, and the
// 64-dimension cases lack the third.
INSTANTIATE_TEST_SUITE_P(
    Ramp, EmSupportThreshold,
    ::testing::Values(SupportThresholdCase{"young_intro", 128, 5, 12, 0.9f, true},
                      SupportThresholdCase{"young_after_intro", 128, 5, 25, 0.85f, false},
                      SupportThresholdCase{"members_30", 128, 30, 12, 0.8f, false},
                      SupportThresholdCase{"members_60", 128, 60, 12, 0.75f, false},
                      SupportThresholdCase{"other_space_young", 64, 5, 12, 0.6f, false},
                      SupportThresholdCase{"other_space_30", 64, 30, 12, 0.55f, false},
                      SupportThresholdCase{"other_space_60", 64, 60, 12, 0.5f, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An eligible pending segment against a cluster with one support segment: the singleton floor
// holds it below 0.92 (0.7 in another space) however low the ramp is; two support segments
// lift the floor.
TEST_F(EmPassTest, TheSingletonFloorGuardsClustersWithOneSupportSegment) {
    struct Case {
        std::size_t dim;
        std::uint32_t support_rows;
        float cos;
        bool promoted;
    };
    // At 60 members the ramp asks for 0.75, or 0.50 in the 64-dimension space. The cosines 0.91
    // and 0.69 clear it easily and are held by the singleton floor alone. With two rows 0.76 is
    // enough, as only the ramp is left.
    for (const auto& c : std::vector<Case>{{128, 1, 0.91f, false},
                                           {128, 1, 0.93f, true},
                                           {64, 1, 0.69f, false},
                                           {64, 1, 0.71f, true},
                                           {128, 2, 0.76f, true}}) {
        SCOPED_TRACE(fmt::format("dim {} rows {} cos {}", c.dim, c.support_rows, c.cos));
        store.clear();
        archive.clear();
        centroid(axis(0, c.dim), 60);
        std::set<std::uint32_t> eligible{40};
        for (std::uint32_t k = 0; k < c.support_rows; ++k) {
            archive_segment(archive, axis(0, c.dim), 100 + k, 1, A::Support);
            // Without this the support rows would be demoted by the filter, and the number of rows
            // under test would be wrong.
            eligible.insert(100 + k);
        }
        archive_segment(archive, at_cosine(c.cos, c.dim), 40, -1, A::Pending);
        const auto r = run(&eligible);
        const SegmentReassign* s = reassign_of(r, 40);
        ASSERT_EQ(s != nullptr, c.promoted);
        if (c.promoted) {
            // An eligible segment that passes becomes support. One that is not eligible would only
            // be projected as assign-only.
            EXPECT_EQ(authorities(40), std::vector<A>(4, A::Support));
            EXPECT_EQ(s->from_cluster, -1);
            EXPECT_EQ(s->to_cluster, 1);
            EXPECT_NEAR(s->confidence, c.cos, 1e-5);
        } else {
            EXPECT_EQ(authorities(40), std::vector<A>(4, A::Pending));
        }
    }
}

// Cluster 3's running profile, two samples or more of every measure the fragment view fills.
void give_profile(TokenCentroid& c) {
    using P = ProfileSlot;
    // The means equal the values in `matching_profile`, so an unedited profile sits exactly on the
    // centroid in each measure and a test case spoils only what it edits.
    set_stat(c, P::F0Mean, 120.0f, 40.0f, 5);
    set_stat(c, P::FormantF1, 500.0f, 400.0f, 5);
    set_stat(c, P::FormantF2, 1500.0f, 400.0f, 5);
    set_stat(c, P::FormantF3, 2500.0f, 400.0f, 5);
    set_stat(c, P::JitterPct, 1.0f, 0.1f, 5);
    set_stat(c, P::ShimmerPct, 4.0f, 0.1f, 5);
    set_stat(c, P::HnrDb, 12.0f, 0.1f, 5);
    set_stat(c, P::RmsMean, 0.05f, 0.0001f, 5);
    set_stat(c, P::SpectralCentroid, 1800.0f, 400.0f, 5);
    set_stat(c, P::SpectralRolloff, 3500.0f, 400.0f, 5);
    set_stat(c, P::VoicedFraction, 0.6f, 0.01f, 5);
}

// Each call returns a fresh copy, so the edits of one case do not leak into the next.
SegmentSignalProfile matching_profile() {
    SegmentSignalProfile p;
    p.n_frames_aggregated = 50;
    p.f0_mean = 120.0f;
    p.formant_f1 = 500.0f;
    p.formant_f2 = 1500.0f;
    p.formant_f3 = 2500.0f;
    p.jitter_pct = 1.0f;
    p.shimmer_pct = 4.0f;
    p.hnr_db = 12.0f;
    p.rms_mean = 0.05f;
    p.spectral_centroid = 1800.0f;
    p.spectral_rolloff = 3500.0f;
    p.voiced_fraction = 0.6f;
    return p;
}

TEST_F(EmPassTest, AssignOnlyBecomesSupportOnlyWhenEmbeddingAndVoiceAgree) {
    // The check takes a plain list of centroids, so it is tested here without a store, an archive
    // or a pass.
    std::vector<TokenCentroid> cs(1);
    cs[0].id = 3;
    cs[0].embedding = axis(0);
    give_profile(cs[0]);
    // NaN marks a measure as missing, which takes it out of the comparison; it does not count
    // against the match.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::int32_t cluster;
        float cos;
        std::function<void(SegmentSignalProfile&)> edit;
        bool no_profile;
        bool want;
    };
    // Agreement is needed on both sides. A good embedding cannot make up for a missing profile or
    // for one measure family that clearly disagrees, and a perfect profile cannot make up for a
    // cosine of 0.79.
    const std::vector<Case> cases = {
        {"agreeing", 3, 0.95f, [](auto&) {}, false, true},
        {"embedding_below_0_8", 3, 0.79f, [](auto&) {}, false, false},
        {"no_profile", 3, 0.95f, [](auto&) {}, true, false},
        {"unknown_cluster", 4, 0.95f, [](auto&) {}, false, false},
        {"one_family_against", 3, 0.95f, [](auto& p) { p.f0_mean = 200.0f; }, false, false},
        {"three_families",
         3,
         0.95f,
         [&](auto& p) {
             // With these gone only F0, the formants and the RMS level remain: three families that
             // match perfectly and are still too few.
             p.jitter_pct = p.shimmer_pct = p.hnr_db = nan;
             p.spectral_centroid = p.spectral_rolloff = nan;
             p.voiced_fraction = nan;
         },
         false,
         false},
        {"four_families_three_good",
         3,
         0.95f,
         [&](auto& p) {
             // Four families remain here: F0, formants, the jitter group and RMS. The first three
             // match exactly, but the weaker RMS score leaves too few good ones.
             p.spectral_centroid = p.spectral_rolloff = p.voiced_fraction = nan;
             p.rms_mean = 0.05f + 2.0f * 0.02f;   // z = 2: scores 0.67
         },
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentSignalProfile p = matching_profile();
        c.edit(p);
        // A null profile stands for a segment with no measured voice, so the edited copy is
        // ignored in that case.
        EXPECT_EQ(assign_only_match_can_become_support(cs, c.cluster, c.no_profile ? nullptr : &p, c.cos), c.want);
    }
}

TEST_F(EmPassTest, AnAssignOnlySegmentOfItsBestClusterIsPromotedOnlyWhenItCanBecomeSupport) {
    for (bool with_profile : {true, false}) {
        SCOPED_TRACE(with_profile);
        store.clear();
        archive.clear();
        // The centroid is put in directly to give it id 3, which `spawn` would not do in an empty
        // store. The next id has to be moved past it by hand.
        store.centroids.push_back({.id = 3, .embedding = axis(0), .member_count = 20});
        store.next_id = 4;
        give_profile(store.centroids[0]);
        archive_segment(archive, axis(0), 100, 3, A::Support);
        archive_segment(archive, at_cosine(0.95f), 41, 3, A::AssignOnly);
        // The last entry is the fourth token of segment 41, which gives the segment mixed
        // authorities.
        archive.entries.back().authority = A::Support;   // some of its tokens are support already
        // This is the only difference between the two rounds. The cosine of 0.95 is enough in
        // both, so the voice profile decides.
        if (with_profile) archive.segment_profiles[41] = matching_profile();
        const std::set<std::uint32_t> eligible{100, 41};
        const auto r = run(&eligible);
        const SegmentReassign* s = reassign_of(r, 41);
        ASSERT_EQ(s != nullptr, with_profile);
        if (with_profile) {
            EXPECT_EQ(authorities(41), std::vector<A>(4, A::Support));
            EXPECT_EQ(s->speaker_name, "Speaker 3");
            // The segment already belonged to cluster 3. It is reported because its authority
            // changed, not because it moved.
            EXPECT_EQ(s->from_cluster, 3);
        } else {
            // A refused promotion changes nothing: the assign-only tokens stay so and the one
            // support token is not demoted.
            EXPECT_EQ(authorities(41), (std::vector<A>{A::AssignOnly, A::AssignOnly, A::AssignOnly, A::Support}));
        }
    }
}

TEST_F(EmPassTest, ASegmentNotEligibleIsProjectedOntoAnotherClusterOrHeld) {
    centroid(axis(0), 60, "Ana");
    centroid(axis(1), 60);
    archive_segment(archive, axis(0), 100, 1, A::Support);
    archive_segment(archive, axis(1), 101, 2, A::Support);
    // Labelled 2 but sounding like 1: its support token stays support, the rest become
    // assign-only.
    archive_segment(archive, axis(0), 40, -1, A::Pending);
    // Segments 100 and 101 take entries 0 to 7, four tokens each, so entry 8 is the first token of
    // segment 40. Archiving anything before it would shift this index.
    archive.entries[8].cluster_id = 2;
    archive.entries[8].authority = A::Support;
    // Already on its best cluster: held even at 0.99.
    archive_segment(archive, at_cosine(0.99f), 41, 1, A::AssignOnly);
    const auto r = run(nullptr);

    ASSERT_EQ(r.reassigns.size(), 1u);
    const SegmentReassign& s = r.reassigns[0];
    EXPECT_EQ(s.speaker_name, "Ana");
    EXPECT_EQ(s.segment_seq, 40u);
    // Three of the four tokens had no cluster, so the old cluster is taken from the one token that
    // was labelled.
    EXPECT_EQ(s.from_cluster, 2);
    EXPECT_EQ(s.to_cluster, 1);
    EXPECT_NEAR(s.confidence, 1.0f, 1e-6);
    // Projection moves each token to the new cluster but does not lower the authority of one that
    // is already support.
    EXPECT_EQ(authorities(40), (std::vector<A>{A::Support, A::AssignOnly, A::AssignOnly, A::AssignOnly}));
    for (const auto& e : archive.entries) {
        if (e.segment_seq != 40) continue;
        EXPECT_EQ(e.cluster_id, 1);
        EXPECT_EQ(e.label_tick, 9u);
    }
    EXPECT_EQ(authorities(41), std::vector<A>(4, A::AssignOnly));
}

TEST_F(EmPassTest, ATargetWithoutALabelIsNamedByItsId) {
    store.centroids.push_back({.id = 4, .embedding = axis(0), .member_count = 60});
    store.next_id = 5;
    archive_segment(archive, axis(0), 100, 4, A::Support);
    archive_segment(archive, axis(0), 40, -1, A::Pending);
    const auto r = run(nullptr);
    ASSERT_EQ(r.reassigns.size(), 1u);
    // The name comes from the id, not from the position: this centroid is the first in the store.
    EXPECT_EQ(r.reassigns[0].speaker_name, "Speaker 4");
}

// The refit: centroids rebuilt from support evidence alone.

TEST_F(EmPassTest, RefitCountsRetiredSupportOneByOne) {
    centroid(axis(0), 1);
    centroid(axis(1), 1);   // cluster 2
    // Three different directions around axis 1, so the rebuilt centroid can be told from the one
    // spawned above.
    const Vec a = blend(axis(1), axis(2), 0.9f), b = blend(axis(1), axis(3), 0.9f), c = axis(1);
    for (const Vec* e : {&a, &b, &c}) archive.entries.push_back(token_segments::archived(*e, 5, 2, A::Support));
    const Vec m = blend(axis(1), axis(4), 0.8f);
    RetiredSupportSummary& retired = archive.retired[2];
    // The same vector is folded five times, so the summary has to carry a weight of five and not
    // count as a single entry.
    for (int i = 0; i < 5; ++i) retired.fold_embedding(m);
    run(nullptr);

    const TokenCentroid* rebuilt = store.find(2);
    ASSERT_NE(rebuilt, nullptr);
    // Three live support tokens plus five retired ones; the old count of 1 is dropped.
    EXPECT_EQ(rebuilt->member_count, 8u);
    Vec want(128, 0.0f);
    // Each retired embedding weighs as much as a live one. Averaging the two groups separately and
    // then together would give the live tokens more weight and fail the comparison below.
    for (std::size_t k = 0; k < 128; ++k) want[k] = (a[k] + b[k] + c[k] + 5.0f * m[k]) / 8.0f;
    normalize_embedding(want);
    for (std::size_t k = 0; k < 128; ++k) EXPECT_NEAR(rebuilt->embedding[k], want[k], 1e-6) << k;
    EXPECT_EQ(store.find(1), nullptr) << "cluster 1 had no support evidence";
}

TEST_F(EmPassTest, RefitDropsClustersWithoutSupportButIdsKeepGrowing) {
    centroid(axis(0), 5);
    centroid(axis(1), 5);
    centroid(axis(2), 5);   // only assign-only evidence
    archive_segment(archive, axis(0), 1, 1, A::Support);
    archive_segment(archive, axis(1), 2, 2, A::Support);
    archive_segment(archive, axis(2), 3, 3, A::AssignOnly);
    const auto r = run(nullptr);
    // Five members do not save cluster 3: assign-only tokens give the refit nothing to build from.
    EXPECT_EQ(r.centroid_count, 2u);
    EXPECT_EQ(store.find(3), nullptr);
    // Id 3 is not handed out again, so old references to the dropped cluster cannot point at a new
    // voice.
    EXPECT_EQ(store.spawn(axis(5), 101.0), 4);
}

TEST_F(EmPassTest, RefitKeepsLabelAndFirstSightingAndFoundsSummaryOnlyClusters) {
    centroid(axis(0), 5, "Ana");
    store.centroids[0].first_seen = 12.5;
    archive_segment(archive, axis(0), 1, 1, A::Support);
    // No centroid has id 7, only this summary, so the refit has to create the cluster under the id
    // that the summary is filed under.
    RetiredSupportSummary& retired = archive.retired[7];
    retired.fold_embedding(axis(3));
    retired.f0 = 150.0f;
    retired.profile = matching_profile();
    run(nullptr);

    ASSERT_EQ(store.centroids.size(), 2u);
    const TokenCentroid& kept = store.centroids[0];
    EXPECT_EQ(kept.id, 1);
    EXPECT_EQ(kept.label, "Ana");
    EXPECT_EQ(kept.first_seen, 12.5);
    // The last sighting moves to the time of the pass, while the first one is carried over from
    // the old centroid.
    EXPECT_EQ(kept.last_seen, 100.0);
    const TokenCentroid& summary_only = store.centroids[1];
    EXPECT_EQ(summary_only.id, 7);
    EXPECT_FALSE(summary_only.label);
    // A cluster founded by the refit has no earlier sighting to keep, so it starts at the time of
    // the pass.
    EXPECT_EQ(summary_only.first_seen, 100.0);
    EXPECT_EQ(summary_only.f0, 150.0f);
    EXPECT_EQ(summary_only.f0_count, 1u);
    EXPECT_EQ(summary_only.profile[0].count, 1u);
    // Only id 1 was spawned, so the counter has to jump past 7. Otherwise later spawns would in
    // time reach 7 and collide with this cluster.
    EXPECT_EQ(store.next_id, 8u);
}

TEST_F(EmPassTest, RefitTakesF0AndProfilesFromEachSupportSegmentOnce) {
    centroid(axis(0), 1);
    // The last argument is the number of tokens. Different counts, 3 and 2, show what is counted
    // per token and what per segment.
    archive_segment(archive, axis(0), 1, 1, A::Support, 3);
    archive_segment(archive, axis(0), 2, 1, A::Support, 2);
    archive_segment(archive, axis(0), 3, 1, A::AssignOnly, 2);   // never trains
    archive.segment_f0[1] = 120.0f;
    archive.segment_f0[2] = 130.0f;
    archive.segment_f0[3] = 90.0f;
    archive.segment_profiles[1] = matching_profile();            // segment 2 has none
    run(nullptr);

    const TokenCentroid& c = store.centroids.at(0);
    // Three tokens plus two; the assign-only segment adds none.
    EXPECT_EQ(c.member_count, 5u);
    EXPECT_FLOAT_EQ(c.f0, 123.0f);   // 0.7 x 120 + 0.3 x 130 at 5 members
    // F0 is taken once for each support segment, so the count is 2 and not 5. The 90 Hz of segment
    // 3 would have pulled the value down.
    EXPECT_EQ(c.f0_count, 2u);
    EXPECT_EQ(c.profile[0].count, 1u);
    EXPECT_EQ(c.profile[0].mean, 120.0f);

    // A broken F0 is passed over.
    archive.segment_f0[2] = std::numeric_limits<float>::quiet_NaN();
    // The refit starts again from the archive and does not build on the previous result. Had it
    // accumulated, the count would have grown from 2 to 3 instead of falling to 1.
    run(nullptr);
    EXPECT_EQ(store.centroids.at(0).f0, 120.0f);
    EXPECT_EQ(store.centroids.at(0).f0_count, 1u);
}

TEST_F(EmPassTest, AnEmptyArchiveEmptiesTheStore) {
    centroid(axis(0), 10);
    centroid(axis(1), 10);
    // The switch to a null set does not protect the centroids: with no support in the archive the
    // refit drops both, whatever their member counts.
    const auto r = run(nullptr);
    EXPECT_TRUE(store.centroids.empty());
    EXPECT_EQ(r.centroid_count, 0u);
    EXPECT_TRUE(r.reassigns.empty());
    // The counter survives the emptying, so ids 1 and 2 are not given out again.
    EXPECT_EQ(store.next_id, 3u);
}

}  // namespace
}  // namespace qv::diarization::token_diarize
