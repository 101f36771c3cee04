// Session-end multi-view refinement on synthetic unit vectors: speaker A on axis 0 and B on axis
// 1, built from short support rows that are not judged themselves, and rows under test whose
// cosines to A and B are set view by view. Also the label authority's two predicates.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "diarization/tokens/identity_authority.h"
#include "diarization/tokens/identity_multiview.h"
#include "identity_rows.h"
#include "support/log_capture.h"

namespace qv::diarization {
namespace identity_multiview_test {

using namespace identity_rows;
using identity_rows::axis;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::size_t kA = 0, kB = 1;

MultiviewRefinementReport run(Session& s) {
    return refine_assignments_multiview(s.rows, s.support, s.joined, s.one_s, s.two_s, s.labels);
}

Session two_speakers() {
    Session s;
    s.speaker(kA, axis(0), 3, 100.0);
    s.speaker(kB, axis(1), 3, 200.0);
    return s;
}

// A row of label A whose three views fit A and B as given.
std::size_t judged(Session& s, std::array<float, 3> to_a, std::array<float, 3> to_b, double start = 10.0,
                   double end = 12.0, std::optional<std::size_t> label = kA) {
    return s.add({.start = start, .end = end, .label = label, .joined = fit(to_a[0], to_b[0]),
                  .one_s = fit(to_a[1], to_b[1]), .two_s = fit(to_a[2], to_b[2])});
}

TEST(MultiviewRefinement, OneProfileReviewsNothing) {
    Session s;
    s.speaker(kA, axis(0), 3, 0.0);
    judged(s, {0.1f, 0.1f, 0.1f}, {0.9f, 0.9f, 0.9f});
    const auto r = run(s);
    EXPECT_EQ(r, (MultiviewRefinementReport{.support_profiles = 1, .support_rows = 3}));
}

// A row that moves, with its line; then rows that are not reviewed at all.
TEST(MultiviewRefinement, AClearlyBetterSpeakerInEveryViewTakesTheRow) {
    Session s = two_speakers();
    const std::size_t r = judged(s, {0.2f, 0.2f, 0.2f}, {0.8f, 0.8f, 0.8f});
    test::LogCapture log(true);
    const auto report = run(s);
    EXPECT_EQ(report, (MultiviewRefinementReport{.reviewed = 1, .changed = 1, .support_profiles = 2, .support_rows = 6}));
    EXPECT_EQ(s.labels[r], kB);
    EXPECT_EQ(log.lines_starting("[identity-multiview]"),
              std::vector<std::string>{"[identity-multiview] reassigned seq=7 t=10.00-12.00s cid 0 -> 1 fit "
                                       "0.200->0.800 strong_views=3 improved_views=3"});
}

TEST(MultiviewRefinement, ShortRowsAndRowsWithOneViewAreNotReviewed) {
    struct Case {
        const char* name;
        double end;
        bool views_1s_2s;
        std::size_t reviewed;
    };
    for (const Case c : {Case{"0.44s", 0.44, true, 0}, Case{"0.45s", 0.45, true, 1},
                         Case{"joined_only", 2.0, false, 0}}) {
        SCOPED_TRACE(c.name);
        Session s = two_speakers();
        const Vec v = fit(0.2f, 0.8f);
        s.add({.start = 0.0, .end = c.end, .label = kA, .joined = v,
               .one_s = c.views_1s_2s ? OptVec(v) : std::nullopt, .two_s = c.views_1s_2s ? OptVec(v) : std::nullopt});
        EXPECT_EQ(run(s).reviewed, c.reviewed);
    }
}

// The rejections before any protection: an alternative that is strong in one view only, and
// one that is better everywhere but by less than 0.1 (0.523 against 0.600: margin 0.077).
TEST(MultiviewRefinement, WeakAndNarrowAlternativesAreRejected) {
    {
        Session s = two_speakers();
        const std::size_t r = s.add({.start = 10.0, .end = 12.0, .label = kA, .joined = fit(0.3f, 0.6f),
                                     .one_s = fit(0.3f, 0.45f), .two_s = std::nullopt});
        const auto report = run(s);
        EXPECT_EQ(report.weak_view_rejects, 1u);
        EXPECT_EQ(s.labels[r], kA);
    }
    {
        Session s = two_speakers();
        const std::size_t r = judged(s, {0.50f, 0.52f, 0.55f}, {0.58f, 0.60f, 0.62f});
        const auto report = run(s);
        EXPECT_EQ(report.margin_rejects, 1u);
        EXPECT_EQ(report.changed, 0u);
        EXPECT_EQ(s.labels[r], kA);
    }
}

// A support row of A, whose label has one other support row: judged without itself, A has one
// supporter. Fitting A at 0.40 it is kept; at 0.30 the gain to B (0.62) is large enough, and
// since A still has a profile it moves.
TEST(MultiviewRefinement, ASupportRowOfAThinLabelIsProtectedUnlessItFitsItPoorly) {
    for (const float own : {0.40f, 0.30f}) {
        SCOPED_TRACE(own);
        Session s;
        s.add_all(0.0, 0.3, kA, axis(0), true);
        s.speaker(kB, axis(1), 3, 100.0);
        const std::size_t r = s.add_all(10.0, 12.0, kA, fit(own, 0.62f), true);
        const auto report = run(s);
        EXPECT_EQ(report.support_rows, 5u);
        if (own > 0.35f) {
            EXPECT_EQ(report.singleton_protects, 1u);
            EXPECT_EQ(s.labels[r], kA);
        } else {
            EXPECT_EQ(report.singleton_protects, 0u);
            EXPECT_EQ(s.labels[r], kB);
        }
    }
}

// Leave-one-out profiles follow the labels as rows move. A has three support rows: x on axis 0
// and two rows that sound like B. The first moves to B; judged after it, the second has A's x
// alone as its own profile (fit 0.40, one supporter) and is protected. Had the first move been
// ignored it would be judged against x and the first row together (fit 0.89) and rejected on
// margin instead. A support row with vectors of another length, of a label of its own, forces the
// profiles to be rebuilt from the list; the outcome must not change.
TEST(MultiviewRefinement, LeaveOneOutProfilesSeeEarlierMoves) {
    for (const bool rebuilt : {false, true}) {
        SCOPED_TRACE(rebuilt);
        Session s;
        s.add_all(0.0, 0.3, kA, axis(0), true);
        s.speaker(kB, axis(1), 3, 100.0);
        if (rebuilt) s.add_all(150.0, 150.3, 9, axis(0, 4), true);
        const std::size_t first = s.add_all(10.0, 12.0, kA, fit(0.2f, 0.95f), true);
        const std::size_t second = s.add_all(20.0, 22.0, kA, fit(0.4f, 0.9f), true);
        const auto report = run(s);
        EXPECT_EQ(s.labels[first], kB);
        EXPECT_EQ(s.labels[second], kA);
        EXPECT_EQ(report.changed, 1u);
        EXPECT_EQ(report.singleton_protects, 1u);
        EXPECT_EQ(report.margin_rejects, 0u);
    }
}

// A label without support rows carried by three 1.2 s rows, pending and disputed: its row stays
// unless B's support surrounds it within 4 s (ending 2 s before, starting 3 s after). Only the
// middle row has vectors; all three count for the label.
TEST(MultiviewRefinement, SmallProvisionalLabelsNeedALocalSupportEnvelope) {
    for (const bool envelope : {false, true}) {
        SCOPED_TRACE(envelope);
        Session s;
        s.speaker(kA, axis(0), 3, 0.0);
        s.add_all(envelope ? 28.5 : 20.0, envelope ? 28.8 : 20.3, kB, axis(1), true);
        const auto provisional = [&](double start, bool vectors) {
            const Vec v = fit(0.0f, 0.6f);
            return s.add({.start = start, .end = start + 1.2, .label = 5,
                          .joined = vectors ? OptVec(v) : std::nullopt, .one_s = vectors ? OptVec(v) : std::nullopt,
                          .two_s = vectors ? OptVec(v) : std::nullopt, .span_status = "Disputed",
                          .identity_status = "pending_identity"});
        };
        provisional(29.0, false);
        const std::size_t r = provisional(30.8, true);
        provisional(32.2, false);
        s.add_all(envelope ? 35.0 : 45.0, envelope ? 35.3 : 45.3, kB, axis(1), true);
        s.add_all(50.0, 50.3, kB, axis(1), true);
        const auto report = run(s);
        EXPECT_EQ(report.reviewed, 1u);
        EXPECT_EQ(report.provisional_singleton_protects, envelope ? 0u : 1u);
        EXPECT_EQ(s.labels[r], envelope ? std::optional<std::size_t>(kB) : std::optional<std::size_t>(5));
    }
}

// A row alone on a label without support: its own boundary protects it only when it is a pause,
// a speaker change or an overlap edge of at most 1.25 s, and then only from an alternative under
// 0.66 without support around the row.
TEST(MultiviewRefinement, ALoneRowKeepsItsLabelOnlyWithBoundaryAuthority) {
    struct Case {
        const char* name;
        const char* source;
        double length;
        float alternative;
        bool moves;
    };
    const std::vector<Case> cases = {
        {"overlap_edge_1.3s", "OverlapEdge", 1.3, 0.60f, true},
        {"overlap_edge_1.2s", "OverlapEdge", 1.2, 0.60f, false},
        {"overlap_edge_any_case", "overlapedge", 1.2, 0.60f, false},
        {"overlap_edge_strong_alternative", "OverlapEdge", 1.2, 0.70f, true},
        {"token_pause", "TokenPause", 3.0, 0.60f, false},
        {"speaker_change", "PYANNOTESPEAKERCHANGE", 3.0, 0.60f, false},
        {"punctuation", "TokenPunctuation", 1.2, 0.60f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s = two_speakers();
        const Vec v = fit(0.0f, c.alternative);
        const std::size_t r = s.add({.start = 10.0, .end = 10.0 + c.length, .label = 6, .joined = v, .one_s = v,
                                     .two_s = v, .boundary_source = std::string(c.source)});
        const auto report = run(s);
        EXPECT_EQ(s.labels[r], c.moves ? std::optional<std::size_t>(kB) : std::optional<std::size_t>(6));
        EXPECT_EQ(report.provisional_singleton_protects, c.moves ? 0u : 1u);
    }
}

TEST(IdentityAuthority, BoundaryAuthorityNeedsASource) {
    SegmentRow row;
    row.end = 1.0;
    EXPECT_FALSE(provisional_singleton_boundary_authority(row));
}

TEST(IdentityAuthority, OnlyCleanCommittedSpansOfHalfASecondTrainCentroids) {
    struct Case {
        const char* name;
        std::optional<std::string_view> span, identity;
        double duration;
        bool trains;
    };
    const std::vector<Case> cases = {
        {"clean_assigned", "CLEAN", "Assigned", 0.5, true},
        {"clean_final", "clean", "final", 3.0, true},
        {"too_short", "CLEAN", "Assigned", 0.49, false},
        {"pending_identity", "CLEAN", "pending", 0.5, false},
        {"disputed_span", "disputed", "final", 2.0, false},
        {"no_span_status", std::nullopt, "final", 2.0, false},
        {"no_identity_status", "clean", std::nullopt, 2.0, false},
        {"duration_nan", "clean", "final", std::nan(""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(final_span_can_train_centroid(c.span, c.identity, c.duration), c.trains);
    }
    EXPECT_EQ(to_string(IdentityAuthority::AssignOnly), "AssignOnly");
}

// Broken input keeps its label and is never read out of range.
TEST(MultiviewRefinement, BadInputIsSkipped) {
    Session s = two_speakers();
    s.add_all(10.0, 12.0, kA, Vec(kDim, kNaN), false);
    s.add_all(10.0, 12.0, kA, Vec{}, false);
    s.add_all(std::nan(""), 12.0, kA, fit(0.2f, 0.8f), false);
    s.add_all(10.0, 12.0, std::nullopt, fit(0.2f, 0.8f), false);
    const std::size_t shorter = s.add_all(10.0, 12.0, kA, fit(0.2f, 0.8f, 3), false);
    s.add_all(10.0, 12.0, kA, Vec(kDim, kNaN), true);   // a broken support row poisons no profile
    const std::size_t outside = s.add_all(20.0, 22.0, kA, fit(0.2f, 0.8f), false);
    s.support.push_back(999);
    s.joined.pop_back();
    s.one_s.pop_back();
    // A vector of another length compares over the shorter one.
    s.joined[shorter] = Vec{0.2f, 0.8f};
    const auto report = run(s);
    EXPECT_EQ(report.support_rows, 7u);
    EXPECT_EQ(report.reviewed, 1u);
    EXPECT_EQ(s.labels[shorter], kB);
    EXPECT_EQ(s.labels[outside], kA);

    s.labels.resize(3);
    EXPECT_EQ(run(s).reviewed, 0u);
}

}  // namespace identity_multiview_test
}  // namespace qv::diarization
