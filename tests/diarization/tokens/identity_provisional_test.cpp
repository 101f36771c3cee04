// Session-end cohort promotion on synthetic unit vectors: two known speakers (A on axis 0, B on
// axis 1) built from support rows, and review rows that sound like one of them or like nobody.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "diarization/tokens/identity_provisional.h"
#include "identity_rows.h"
#include "support/log_capture.h"

namespace qv::diarization {
namespace identity_provisional_test {

using namespace identity_rows;
using identity_rows::axis;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::size_t kA = 0, kB = 1;

ProvisionalPromotionReport run(Session& s) {
    return promote_provisional_cohorts(s.rows, s.review, s.support, s.joined, s.one_s, s.two_s, s.labels);
}

// Five support rows each of A and B: every own fit is 1, so every floor is 0.82.
Session two_speakers(std::size_t a_rows = 5) {
    Session s;
    s.speaker(kA, axis(0), a_rows, 100.0);
    s.speaker(kB, axis(1), 5, 200.0);
    return s;
}

struct FloorCase {
    const char* name;
    std::vector<float> values;
    float want;
};

TEST(RobustFloor, MedianPercentileAndClamp) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<FloorCase> cases = {
        {"clamped_high", {0.9f, 0.9f, 0.9f}, 0.82f},
        {"clamped_low", {0.3f}, 0.55f},
        {"empty", {}, 0.0f},
        {"all_nan", {kNaN, kNaN}, 0.0f},
        // median 0.79, MAD 0.01: median - 2 MAD beats the 10th percentile (0.70).
        {"mad_wins", {0.81f, 0.70f, kNaN, 0.79f, inf, 0.80f, 0.78f}, 0.77f},
        // Six values: index 2.5 rounds up to 3 (median 0.75, MAD 0.1), 0.5 to 1 (p10 0.65).
        {"halves_round_up", {0.6f, 0.65f, 0.7f, 0.75f, 0.8f, 0.85f}, 0.65f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(robust_floor(c.values), c.want, 1e-6f);
    }
}

TEST(ProvisionalPromotion, OneSupportSpeakerReportsOnlyTheProfile) {
    Session s;
    s.speaker(kA, axis(0), 4, 0.0);
    s.add_all(10.0, 12.0, std::nullopt, axis(2), false, true);
    const auto before = s.labels;
    const auto r = run(s);
    EXPECT_EQ(r, (ProvisionalPromotionReport{.support_profiles = 1, .support_rows = 4}));
    EXPECT_EQ(s.labels, before);
}

TEST(ProvisionalPromotion, RowsShorterThan045SecondsAreNotReviewed) {
    for (const double len : {0.44, 0.45}) {
        SCOPED_TRACE(len);
        Session s = two_speakers();
        s.add_all(0.0, len, std::nullopt, axis(2), false, true);
        const auto r = run(s);
        EXPECT_EQ(r.reviewed, len < 0.45 ? 0u : 1u);
        EXPECT_FLOAT_EQ(r.floor_joined, 0.82f);
        EXPECT_FLOAT_EQ(r.floor_2s, 0.82f);
    }
}

// Two views fit A perfectly, the 2 s view sits at 0.7, under the floor: one view alone does not
// make a well-supported speaker's row latent, but it does for a speaker of one support row.
TEST(ProvisionalPromotion, OneViewBelowItsFloorIsLatentOnlyAgainstAThinProfile) {
    for (const std::size_t a_rows : {5u, 1u}) {
        SCOPED_TRACE(a_rows);
        Session s = two_speakers(a_rows);
        const std::size_t r = s.add({.start = 10.0, .end = 12.0, .joined = axis(0), .one_s = axis(0),
                                     .two_s = fit(0.7f, 0.0f), .review = true});
        const auto report = run(s);
        EXPECT_EQ(report.reviewed, 1u);
        if (a_rows == 5) {
            EXPECT_EQ(report.mature_absorbed, 1u);
            EXPECT_EQ(report.candidates, 0u);
            EXPECT_FALSE(s.labels[r]);
        } else {
            EXPECT_EQ(report.candidates, 1u);
            EXPECT_EQ(report.latent_cohorts, 1u);
            EXPECT_EQ(report.singleton_projected, 1u);
            EXPECT_EQ(s.labels[r], kA);
        }
    }
}

// Two rows of an unknown voice 2.5 s apart. Spanning 4.2 s they are a local turn and get the
// next free label (after the 9 already in use); spanning 3.9 s neither is promoted, and each goes
// to its best profile (equal fits: the later label).
TEST(ProvisionalPromotion, ALocalTurnOfAnUnknownVoiceBecomesANewSpeaker) {
    for (const double second_end : {14.2, 13.9}) {
        SCOPED_TRACE(second_end);
        Session s = two_speakers();
        s.add_all(300.0, 301.0, 9, axis(5), false);
        const std::size_t r1 = s.add_all(10.0, 10.85, std::nullopt, axis(2), false, true);
        const std::size_t r2 = s.add_all(13.35, second_end, kA, axis(2), false, true);
        test::LogCapture log(true);
        const auto report = run(s);
        EXPECT_EQ(report.candidates, 2u);
        EXPECT_EQ(report.latent_cohorts, 1u);
        if (second_end > 14.0) {
            EXPECT_EQ(report.promoted, 1u);
            EXPECT_EQ(report.assigned_rows, 2u);
            EXPECT_EQ(s.labels[r1], 10u);
            EXPECT_EQ(s.labels[r2], 10u);
            EXPECT_EQ(log.lines_starting("[identity-provisional]"),
                      std::vector<std::string>{"[identity-provisional] promoted local cohort cid=10 rows=2 "
                                               "duration=4.20s seqs=12,13"});
        } else {
            EXPECT_EQ(report.promoted, 0u);
            EXPECT_EQ(report.singleton_projected, 2u);
            EXPECT_EQ(s.labels[r1], kB);
            EXPECT_EQ(s.labels[r2], kB);
            EXPECT_TRUE(log.lines_starting("[identity-provisional]").empty());
        }
    }
}

// One cohort, two runs 10 s apart: the first spans 5 s and is promoted, the second spans 3 s and
// is projected.
TEST(ProvisionalPromotion, ACohortIsJudgedRunByRun) {
    Session s = two_speakers();
    const std::size_t a = s.add_all(0.0, 2.0, std::nullopt, axis(3), false, true);
    const std::size_t b = s.add_all(3.0, 5.0, std::nullopt, axis(3), false, true);
    const std::size_t c = s.add_all(15.0, 16.0, std::nullopt, axis(3), false, true);
    const std::size_t d = s.add_all(17.0, 18.0, std::nullopt, axis(3), false, true);
    test::LogCapture log(true);
    const auto r = run(s);
    EXPECT_EQ(r.latent_cohorts, 1u);
    EXPECT_EQ(r.promoted, 1u);
    EXPECT_EQ(r.assigned_rows, 2u);
    EXPECT_EQ(r.singleton_projected, 2u);
    EXPECT_EQ(s.labels[a], 2u);
    EXPECT_EQ(s.labels[b], 2u);
    EXPECT_EQ(s.labels[c], kB);
    EXPECT_EQ(s.labels[d], kB);
}

// Voices that agree in one view only form two cohorts. A third row agrees with each in two
// views, equally well: it joins the earlier cohort, whose run it completes to 5 s.
TEST(ProvisionalPromotion, CohortsNeedTwoAgreeingViews) {
    Session s = two_speakers();
    const std::size_t first = s.add({.start = 0.0, .end = 2.0, .joined = axis(3), .one_s = axis(3), .two_s = axis(3),
                                     .review = true});
    const std::size_t other = s.add({.start = 10.0, .end = 12.0, .joined = axis(3), .one_s = axis(4),
                                     .two_s = axis(4), .review = true});
    const std::size_t third = s.add({.start = 3.0, .end = 5.0, .joined = axis(3), .one_s = axis(4),
                                     .two_s = axis(3), .review = true});
    test::LogCapture log(true);
    const auto r = run(s);
    EXPECT_EQ(r.candidates, 3u);
    EXPECT_EQ(r.latent_cohorts, 2u);
    EXPECT_EQ(r.promoted, 1u);
    EXPECT_EQ(s.labels[first], 2u);
    EXPECT_EQ(s.labels[third], 2u);
    EXPECT_EQ(s.labels[other], kB);
}

// A latent row with a label of its own moves to its best profile only with that profile's
// support on both sides within 4 s: ending 3 s before, starting 2 s after.
TEST(ProvisionalPromotion, AnOwnLabelMovesOnlyInsideItsBestProfilesSupport) {
    struct Case {
        const char* name;
        bool before, after;
    };
    for (const Case c : {Case{"both_sides", true, true}, Case{"before_only", true, false},
                         Case{"after_only", false, true}}) {
        SCOPED_TRACE(c.name);
        Session s;
        s.speaker(kB, axis(1), 3, 0.0);
        s.add_all(5.0, 6.0, kA, axis(0), true);
        s.add_all(c.before ? 17.0 : 10.0, c.before ? 17.5 : 10.5, kA, axis(0), true);
        const std::size_t r = s.add_all(20.5, 22.0, 7, fit(0.5f, 0.0f), false, true);
        s.add_all(c.after ? 24.0 : 30.0, c.after ? 24.5 : 30.5, kA, axis(0), true);
        const auto report = run(s);
        EXPECT_EQ(report.candidates, 1u);
        if (c.before && c.after) {
            EXPECT_EQ(report.singleton_projected, 1u);
            EXPECT_EQ(s.labels[r], kA);
        } else {
            EXPECT_EQ(report.preserved_existing, 1u);
            EXPECT_EQ(s.labels[r], 7u);
        }
    }
}

// Broken input is skipped, never read out of range: positions outside the rows, rows past the
// end of the views and labels, empty, NaN and differently sized vectors.
TEST(ProvisionalPromotion, BadInputIsSkipped) {
    Session s = two_speakers();
    s.add_all(10.0, 12.0, std::nullopt, Vec{}, false, true);
    s.add_all(10.0, 12.0, std::nullopt, Vec(kDim, kNaN), false, true);
    s.add_all(10.0, 12.0, std::nullopt, axis(2, 4), false, true);
    s.add({.start = 10.0, .end = 12.0, .joined = axis(2), .one_s = std::nullopt, .two_s = axis(2), .review = true});
    s.add_all(std::nan(""), 12.0, std::nullopt, axis(2), false, true);
    s.add_all(12.0, 14.0, kA, Vec(kDim, kNaN), true);   // a broken support row poisons nothing
    const std::size_t last = s.add_all(20.0, 22.0, std::nullopt, axis(2), false, true);
    s.review.insert(s.review.end(), {999, last + 1});
    s.support.push_back(12345);
    s.joined.pop_back();   // the last row lies outside one view
    const auto r = run(s);
    EXPECT_EQ(r.support_profiles, 2u);
    EXPECT_EQ(r.support_rows, 11u);
    EXPECT_FLOAT_EQ(r.floor_joined, 0.82f);
    // Only the row of mismatched length is judged: its cosine to both profiles is 0.
    EXPECT_EQ(r.reviewed, 1u);
    EXPECT_EQ(r.candidates, 1u);
    EXPECT_FALSE(s.labels[last]);

    // Labels shorter than the rows: the rows past them are not judged.
    s.labels.resize(10);
    EXPECT_EQ(run(s).reviewed, 0u);
}

}  // namespace identity_provisional_test
}  // namespace qv::diarization
