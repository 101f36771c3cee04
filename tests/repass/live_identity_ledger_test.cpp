// The live identity ledger: which rows the live session settled, the cohorts they form, the
// majority and tie rules, the acoustic guard over the three views, the bridge rows and the
// final-identity set.
#include "repass/live_identity_ledger.h"

#include <cmath>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace qv::repass {
namespace {

using diarization::SegmentRow;
using Label = std::optional<std::string>;
using Vec = std::vector<float>;

// All three voices have length 1, so their dot products are cosines. Against the cohort the target
// leads the previous speaker by 0.80 to 0.70, well over the 0.025 a view needs for a vote.
const Vec kCohortVoice{1.0f, 0.0f, 0.0f};
const Vec kTargetVoice{0.8f, 0.6f, 0.0f};                               // 0.80 to the cohort
const Vec kPreviousVoice{0.7f, 0.0f, static_cast<float>(std::sqrt(0.51))};   // 0.70

// Builds rows, labels and the three view tables in step, so that index i means the same row in all
// of them. Calls can be chained, and the rows follow one another in time.
struct Ledger {
    std::vector<SegmentRow> rows;
    diarization::WorkingLabels labels;
    ViewTable joined, one_s, two_s;

    // A row `pause` seconds after the previous one, with the same vector in every view.
    Ledger& row(std::int32_t live, Label label, std::optional<Vec> voice = std::nullopt, double secs = 2.0,
                double pause = 0.3) {
        SegmentRow r;
        // Row i gets sequence number 100 + i, so "seq=102..104" in an expected log line stands for
        // rows 2 to 4.
        r.sequence_number = static_cast<std::int32_t>(100 + rows.size());
        r.id = r.sequence_number;
        // The first row starts at 0 and its pause has no effect; later ones start a pause after
        // the end of the row before.
        r.start = rows.empty() ? 0.0 : rows.back().end + pause;
        r.end = r.start + secs;
        r.speaker_index = live;
        // Live indexes from 1 up get the two statuses that make a row settled. Index 0 and the -1
        // of loose() leave both unset.
        if (live >= 1) {
            r.span_status = "clean";
            r.speaker_identity_status = "assigned";
        }
        rows.push_back(r);
        labels.push_back(std::move(label));
        joined.push_back(voice);
        one_s.push_back(voice);
        two_s.push_back(voice);
        return *this;
    }
    // An unsettled row.
    Ledger& loose(Label label, std::optional<Vec> voice = std::nullopt, double secs = 2.0, double pause = 0.3) {
        return row(-1, std::move(label), std::move(voice), secs, pause);
    }
    ViewSpans views() const { return {joined, one_s, two_s}; }
    // Labels are changed in place, which is why tests that expect no change copy them before the
    // run.
    LedgerResult run() { return run_live_identity_ledger(rows, labels, views()); }
};

const std::string kS1 = "Speaker 1", kS2 = "Speaker 2", kS3 = "Speaker 3";

// A row counts as settled when its live index is at least 1, its span status is clean and its
// identity is one of four committed values. Letter case is ignored in both statuses, but
// surrounding blanks are forgiven in the identity alone.
TEST(LiveLedgerAuthority, SettledRowsAreCleanWithACommittedIdentity) {
    struct Case {
        const char* name;
        std::int32_t index;
        std::optional<std::string> span, identity;
        bool authoritative;
    };
    const Case cases[] = {
        {"assigned", 2, "clean", "assigned", true},
        {"any_case_trimmed_identity", 1, "CLEAN", " Final\t", true},
        {"assign_only", 1, "clean", "assign_only", true},
        {"identity_assigned", 1, "clean", "IDENTITY_ASSIGNED", true},
        {"span_status_not_trimmed", 1, " clean", "assigned", false},
        {"refining", 1, "clean", "refining", false},
        {"no_identity", 1, "clean", std::nullopt, false},
        {"no_span_status", 1, std::nullopt, "final", false},
        {"microphone_lane", 0, "clean", "final", false},
        {"pending_index", -1, "clean", "final", false},
    };
    for (const auto& c : cases) {
        SegmentRow r;
        r.speaker_index = c.index;
        r.span_status = c.span;
        r.speaker_identity_status = c.identity;
        const auto got = live_identity_ledger_authority_index(r);
        EXPECT_EQ(got.authoritative, c.authoritative) << c.name;
        // The live index is compared just for settled rows; for the others the test makes no
        // statement about it.
        if (got.authoritative) {
            EXPECT_EQ(got.live_index, c.index) << c.name;
        }
    }
}

TEST(LiveLedgerMajority, CountThenDurationThenTheLowerSpeakerNumber) {
    Ledger l;
    // Both labels have one row of 2 s, so the number decides. A plain text comparison would put
    // "Speaker 10" before "Speaker 9"; the numeric one picks 9.
    l.loose("Speaker 10").loose("Speaker 9");
    EXPECT_EQ(majority_label_in_range(l.rows, l.labels, 0, 2, std::nullopt), "Speaker 9");

    Ledger names;
    // Names without a speaker number tie as well, and Bob wins although Alice comes first both in
    // the rows and in the alphabet.
    names.loose("Alice").loose("Bob");
    EXPECT_EQ(majority_label_in_range(names.rows, names.labels, 0, 2, std::nullopt), "Bob");

    Ledger longer;
    // One row each, so 5 s beats 2 s; the unlabelled row takes no part. One more row then gives
    // Speaker 1 two rows with 4 s in total, still shorter than 5 s but ahead on count.
    longer.loose(kS3, std::nullopt, 5.0).loose(kS1, std::nullopt, 2.0).loose(std::nullopt);
    EXPECT_EQ(majority_label_in_range(longer.rows, longer.labels, 0, 3, std::nullopt), kS3);
    longer.loose(kS1);
    EXPECT_EQ(majority_label_in_range(longer.rows, longer.labels, 0, 4, std::nullopt), kS1) << "count beats duration";
    EXPECT_EQ(majority_label_in_range(longer.rows, longer.labels, 0, 4, " Speaker 1 "), kS3) << "exclusion is trimmed";
    // The end of 99 is cut to the four rows present. Row 2 has no label and row 3 has the excluded
    // one, so no majority is left.
    EXPECT_EQ(majority_label_in_range(longer.rows, longer.labels, 2, 99, kS1), std::nullopt);
}

TEST(LiveLedgerMajority, ProfilesAreUnitMeansOutsideTheRangeOfOneDimension) {
    Ledger l;
    // The range 1 to 2 leaves out just row 1, its end being exclusive, and row 3 is skipped for
    // having three dimensions instead of two. Rows 0 and 2 remain as (1, 0) and (0, 1), whose mean
    // scaled to length 1 has 0.707 in both places.
    l.loose(kS1, Vec{2.0f, 0.0f}).loose(kS1, Vec{0.0f, 9.0f}).loose(kS1, Vec{0.0f, 2.0f}).loose(kS1, Vec{1.0f, 1.0f, 1.0f});
    const auto mean = label_mean_embedding_excluding_range(l.labels, l.joined, " Speaker 1", 1, 2);
    ASSERT_TRUE(mean);
    EXPECT_EQ(mean->size(), 2u);
    EXPECT_NEAR((*mean)[0], std::sqrt(0.5), 1e-6);
    EXPECT_NEAR((*mean)[1], std::sqrt(0.5), 1e-6);
    // A label that no row carries has no profile, even with an empty range.
    EXPECT_FALSE(label_mean_embedding_excluding_range(l.labels, l.joined, kS2, 0, 0));
}

TEST(LiveLedgerGuard, ADifferenceOfExactlyTheMarginIsNoVote) {
    const float p = 0.5f;
    // The margin is added in float arithmetic, so t lies exactly on the boundary as the program
    // sees it; nextafter then moves to the very next float above and must turn "no vote" into a
    // vote.
    const float t = p + 0.025f;
    EXPECT_EQ(ledger_view_vote(t, p), GuardVote::None);
    EXPECT_EQ(ledger_view_vote(p, t), GuardVote::None);
    EXPECT_EQ(ledger_view_vote(std::nextafter(t, 1.0f), p), GuardVote::Target);
    EXPECT_EQ(ledger_view_vote(p, std::nextafter(t, 1.0f)), GuardVote::Previous);
}

TEST(LiveLedger, ListsOfDifferentLengthsChangeNothing) {
    test::LogCapture log(true);
    Ledger l;
    // Rows 2 and 3 would form a second cohort under the first one's label, so a run that went
    // ahead in spite of the missing label would show up in the counters.
    l.row(1, kS1).row(1, kS1).row(2, kS1).row(2, kS1);
    std::vector<Label> short_labels(l.labels.begin(), l.labels.begin() + 3);
    const auto out = run_live_identity_ledger(l.rows, short_labels, l.views());
    EXPECT_EQ(out.counters, LedgerCounters{});
    EXPECT_TRUE(out.final_identity_rows.empty());
    EXPECT_EQ(short_labels, std::vector<Label>(3, kS1));
    // Comparing the complete log also shows that the usual summary line is not written after this
    // early exit.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[final-repass.live-ledger] skipped length mismatch segments=4 labels=3"});
}

TEST(LiveLedger, WithoutSettledRowsNothingHappens) {
    test::LogCapture log(true);
    Ledger l;
    // Live index 0 is no settled speaker either, so the ledger finds no cohort. Unlike the length
    // mismatch, this run still writes its summary, with zeros throughout.
    l.loose(kS1).loose(kS2).row(0, kS1);
    const auto before = l.labels;
    const auto out = l.run();
    EXPECT_EQ(out.counters, LedgerCounters{});
    EXPECT_TRUE(out.final_identity_rows.empty());
    EXPECT_EQ(l.labels, before);
    EXPECT_TRUE(log.contains("[final-repass.live-ledger] reviewed=0 stable_cohorts=0 changed=0 anti_collapse=0 "
                             "bridge_changed=0 new_labels=0 acoustic_allowed=0 acoustic_blocked=0 acoustic_missing=0 "
                             "final_identity_rows=0"));
}

TEST(LiveLedger, ASingleRowCohortIsOnlyReviewed) {
    Ledger l;
    // One settled row is too few for a stable cohort, so it keeps its label even between two
    // neighbours that agree on another one, and it does not become final.
    l.loose(kS2).row(3, kS1).loose(kS2);
    const auto before = l.labels;
    const auto out = l.run();
    EXPECT_EQ(out.counters, LedgerCounters{.reviewed = 1});
    EXPECT_TRUE(out.final_identity_rows.empty());
    EXPECT_EQ(l.labels, before);
}

TEST(LiveLedger, TheFirstCohortKeepsItsLabelsAndIsFinal) {
    Ledger l;
    // The odd "Speaker 2" in the middle is left alone: no cohort comes before this one, so there
    // is no previous label it could have collapsed into. All three rows are final nonetheless.
    l.loose(kS3).row(1, kS1).row(1, kS2).row(1, kS1).loose(kS3);
    const auto before = l.labels;
    const auto out = l.run();
    EXPECT_EQ(out.counters, (LedgerCounters{.reviewed = 1, .stable_cohorts = 1}));
    EXPECT_EQ(out.final_identity_rows, (std::set<std::size_t>{1, 2, 3}));
    EXPECT_EQ(l.labels, before);
}

TEST(LiveLedger, ACollapsedRowReturnsToItsCohortWhenEveryViewAgrees) {
    test::LogCapture log(true);
    Ledger l;
    l.row(1, kS1, kPreviousVoice).row(1, kS1, kPreviousVoice);                              // rows 0-1
    l.row(2, kS2, kCohortVoice).row(2, kS1, kCohortVoice).row(2, kS2, kCohortVoice);        // rows 2-4
    // Supplies the profile of Speaker 2 from outside the cohort, whose own rows are kept out of
    // it. Being unsettled, row 5 belongs to no cohort and is missing from the final rows.
    l.loose(kS2, kTargetVoice, 2.0, 3.0);                                                   // the target's profile
    const auto out = l.run();
    // Row 3 carried the previous cohort's label inside a cohort that is mostly Speaker 2. All
    // three views compare 0.80 with 0.70 and vote for the target, so the row is moved back.
    EXPECT_EQ(l.labels[3], kS2);
    EXPECT_EQ(out.counters, (LedgerCounters{.reviewed = 2,
                                            .stable_cohorts = 2,
                                            .changed = 1,
                                            .anti_collapse = 1,
                                            .acoustic_allowed = 1}));
    EXPECT_EQ(out.final_identity_rows, (std::set<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(log.contains("[final-repass.live-ledger] acoustic guard allowed seq=102..104 live_idx=2 "
                             "target=Speaker 2 previous=Speaker 1 votes=3/3 prev_votes=0 joined target=0.800 "
                             "previous=0.700;1s target=0.800 previous=0.700;2s target=0.800 previous=0.700"));
    EXPECT_TRUE(log.contains("[final-repass.live-ledger] cohort seq=102..104 live_idx=2 target=Speaker 2 "
                             "prev_label=Speaker 1 rows=3 duration=6.00s collapsed_rows=1"));
}

// Which views can be compared decides between allowing, blocking and deferring.
TEST(LiveLedger, TheGuardCountsOnlyComparableViews) {
    const Vec within_margin{0.7f, 0.0f, static_cast<float>(std::sqrt(0.51))};   // as close as the previous
    struct Case {
        const char* name;
        bool one_s, two_s;                  // whether those views have vectors at all
        std::optional<Vec> one_s_target;    // the 1 s view's target profile, when it differs
        const char* outcome;
        std::size_t allowed, blocked, missing;
    };
    // A view that ties still counts as comparable. One vote of one is enough, one of two is not,
    // and two of three is again, so the target needs more than half of the comparable views.
    const Case cases[] = {
        {"joined_alone_votes_target", false, false, std::nullopt, "allowed", 1, 0, 0},
        {"second_view_ties", true, false, within_margin, "blocked", 0, 1, 0},
        {"two_of_three_vote", true, true, within_margin, "allowed", 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(true);
        Ledger l;
        l.row(1, kS1, kPreviousVoice).row(1, kS1, kPreviousVoice);
        l.row(2, kS2, kCohortVoice).row(2, kS1, kCohortVoice);
        l.loose(kS2, kTargetVoice, 2.0, 3.0);
        // Clearing a view for all rows takes away both profiles and the cohort's own mean, so that
        // view cannot be compared at all.
        for (std::size_t i = 0; i < l.rows.size(); ++i) {
            if (!c.one_s) l.one_s[i].reset();
            if (!c.two_s) l.two_s[i].reset();
        }
        // Row 4 alone provides the target's profile. At 0.70 it is now no closer to the cohort
        // than the previous speaker, and the 1 s view casts no vote.
        if (c.one_s_target) l.one_s[4] = c.one_s_target;
        const auto out = l.run();
        EXPECT_EQ(out.counters.acoustic_allowed, c.allowed);
        EXPECT_EQ(out.counters.acoustic_blocked, c.blocked);
        EXPECT_EQ(l.labels[3], c.allowed ? kS2 : kS1);
        // A blocked row keeps its label and is also kept out of the final rows.
        EXPECT_EQ(out.final_identity_rows.count(3), c.allowed);
        EXPECT_EQ(log.lines_starting(std::string("[final-repass.live-ledger] acoustic guard ") + c.outcome).size(), 1u);
    }

    test::LogCapture log(true);
    Ledger none;
    // No row has a vector, so there is nothing to weigh. The guard defers, which is counted apart
    // from blocking, and row 3 stays with Speaker 1.
    none.row(1, kS1).row(1, kS1).row(2, kS2).row(2, kS1).loose(kS2);
    const auto out = none.run();
    EXPECT_EQ(out.counters.acoustic_missing, 1u);
    EXPECT_EQ(none.labels[3], kS1);
    EXPECT_TRUE(log.contains("[final-repass.live-ledger] acoustic guard deferred seq=102..103 live_idx=2 "
                             "target=Speaker 2 previous=Speaker 1 reason=missing_comparable_views"));
}

TEST(LiveLedger, ACohortSwallowedWholeTakesItsSpeakersLabelFromElsewhereOnlyWithTheGuard) {
    {
        test::LogCapture log(true);
        Ledger l;
        // The whole second cohort carries the first one's label, so it has no majority of its own
        // to return to. The loose Speaker 3 row is not settled as live speaker 2 and lends no
        // support, so the labels stay and the cohort is not final.
        l.row(1, kS1).row(1, kS1).row(2, kS1).row(2, kS1).loose(kS3);
        const auto before = l.labels;
        const auto out = l.run();
        EXPECT_EQ(l.labels, before);
        EXPECT_EQ(out.final_identity_rows, (std::set<std::size_t>{0, 1}));
        EXPECT_TRUE(log.contains("[final-repass.live-ledger] deferred blind new label seq=102..103 live_idx=2 "
                                 "prev_label=Speaker 1 rows=2 duration=4.00s reason=no_non_previous_label_support"));
    }
    Ledger l;
    l.row(1, kS1, kPreviousVoice).row(1, kS1, kPreviousVoice);
    // Here the label comes from row 5, where the same live speaker appears as Speaker 3. Its voice
    // leads by 0.80 to 0.70, so both swallowed rows change.
    l.row(2, kS1, kCohortVoice).row(2, kS1, kCohortVoice);
    l.loose(kS3).row(2, kS3, kTargetVoice, 2.0, 3.0);   // live speaker 2 settled as Speaker 3 later
    const auto out = l.run();
    EXPECT_EQ(out.counters.acoustic_allowed, 1u);
    EXPECT_EQ(out.counters.anti_collapse, 2u);
    EXPECT_EQ(l.labels[2], kS3);
    EXPECT_EQ(l.labels[3], kS3);
}

TEST(LiveLedger, AShortUnsettledRowBetweenCohortsFollowsTheTargetOnlyAcrossShortPauses) {
    for (const double pause : {0.3, 0.6}) {
        SCOPED_TRACE(pause);
        Ledger l;
        l.row(1, kS1).row(1, kS1);
        // A row of 1.2 s without a voice, with the same pause on both sides. At 0.3 s it takes the
        // label of the cohort after it, at 0.6 s it keeps its own.
        l.loose(kS1, std::nullopt, 1.2, pause);
        l.row(2, kS2, std::nullopt, 2.0, pause).row(2, kS2);
        const auto out = l.run();
        const bool bridged = pause < 0.5;
        EXPECT_EQ(l.labels[2], bridged ? kS2 : kS1);
        EXPECT_EQ(out.counters.bridge_changed, bridged ? 1u : 0u);
        // A bridged row is counted in the total of changes as well as in its own counter.
        EXPECT_EQ(out.counters.changed, bridged ? 1u : 0u);
        EXPECT_FALSE(out.final_identity_rows.count(2)) << "a bridge row is not settled";
    }
}

}  // namespace
}  // namespace qv::repass
