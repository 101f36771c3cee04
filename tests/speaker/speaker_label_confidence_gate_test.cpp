// The pending-identity label gate: which generic labels lose their rows, and which stay.
#include "speaker/speaker_label_confidence_gate.h"

#include <gtest/gtest.h>

#include "label_review_rows.h"
#include "support/log_capture.h"

namespace qv::speaker {
namespace speaker_label_confidence_gate_test {

using speaker_label_confidence_gate::clear_unsupported_pending_identity_labels;
using speaker_label_confidence_gate::GateResult;
using test::ReviewLists;
using test::RowSpec;

// A stored row for list row `i` (ids start at 100): pending by its index -1, named otherwise.
db::TranscriptSegment stored_for(std::size_t i) {
    // The id equals the one ReviewLists gives row i, and it pairs the two lists: the case that
    // sets it to 7 leaves its row without a partner and nothing is reviewed.
    return {.id = static_cast<std::int64_t>(100 + i), .speaker = "(pending)", .speaker_index = -1,
            .span_status = "clean"};
}

// Rows with equal labels are judged as a group, so in want, reviewed counts distinct labels while
// cleared counts rows: three rows of "Speaker 4" give 3 cleared and 1 reviewed. The change hook
// edits the stored rows before the gate runs, and support holds positions in the row list, not
// ids.
struct GateCase {
    const char* name;
    std::vector<std::string> labels;   // one row each
    double row_s = 1.0;
    void (*change)(std::vector<db::TranscriptSegment>&) = nullptr;
    std::vector<std::size_t> support;
    GateResult want;
};

class Gate : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gate, ClearsOnlyUnsupportedPendingGenericLabels) {
    const GateCase& c = GetParam();
    std::vector<RowSpec> specs;
    // Each row gets the case's duration, so a label's total is that value times its number of
    // rows.
    for (const auto& label : c.labels) specs.push_back({.label = label, .duration = c.row_s});
    ReviewLists l(specs);
    std::vector<db::TranscriptSegment> stored;
    for (std::size_t i = 0; i < c.labels.size(); ++i) stored.push_back(stored_for(i));
    if (c.change) c.change(stored);
    qv::test::LogCapture log(true);
    const auto got = clear_unsupported_pending_identity_labels(l.rows, l.labels, stored, c.support);
    EXPECT_EQ(got, c.want);
    std::size_t cleared = 0;
    // A cleared row has an empty optional as its label. The number of those, the returned count
    // and the log lines must all agree.
    for (const auto& label : l.labels) cleared += label ? 0 : 1;
    EXPECT_EQ(cleared, got.cleared);
    EXPECT_EQ(log.lines_starting("[speaker-label-gate] cleared").size(), got.cleared);
}

// Length alone does not save a label, as a single pending row of 9 s is cleared. With three rows,
// 3.6 s in total is cleared and 4.5 s stays. One support row or one settled row keeps the whole
// label, including its pending rows. Labels are grouped by exact text, so a leading space makes a
// second group.
INSTANTIATE_TEST_SUITE_P(
    PendingIdentity, Gate,
    ::testing::Values(
        GateCase{"one_pending_row", {"Speaker 4"}, 9.0, nullptr, {}, {.cleared = 1, .reviewed = 1}},
        GateCase{"three_rows_of_1_2_s", {"Speaker 4", "Speaker 4", "Speaker 4"}, 1.2, nullptr, {},
                 {.cleared = 3, .reviewed = 1}},
        GateCase{"three_rows_of_1_5_s", {"Speaker 4", "Speaker 4", "Speaker 4"}, 1.5, nullptr, {},
                 {.cleared = 0, .reviewed = 1}},
        GateCase{"support_row", {"Speaker 4", "Speaker 4"}, 1.0, nullptr, {1}, {.reviewed = 1}},
        GateCase{"stored_index_matches", {"Speaker 4"}, 1.0,
                 [](auto& s) {
                     // The stored index agrees with "Speaker 4", which keeps the label even though
                     // the status is disputed.
                     s[0].speaker_index = 4;
                     s[0].span_status = "disputed";
                 },
                 {}, {.reviewed = 1}},
        GateCase{"stored_speaker_matches", {"Speaker 4"}, 1.0, [](auto& s) { s[0].speaker = " Speaker 4 "; }, {},
                 {.reviewed = 1}},
        GateCase{"one_settled_row", {"Speaker 4", "Speaker 4"}, 1.0,
                 [](auto& s) {
                     // Row 1 is settled as another speaker with confidence 0.8, and that is enough
                     // to keep row 0 as well.
                     s[1].speaker_index = 2;
                     s[1].span_confidence = 0.8;
                 },
                 {}, {.reviewed = 1}},
        GateCase{"confidence_0_6_is_pending", {"Speaker 4"}, 1.0,
                 [](auto& s) {
                     // The same other index at confidence 0.6 still counts as pending, so the
                     // label is cleared.
                     s[0].speaker_index = 2;
                     s[0].span_confidence = 0.6;
                 },
                 {}, {.cleared = 1, .reviewed = 1}},
        GateCase{"identity_refining_is_pending", {"Speaker 4"}, 1.0,
                 [](auto& s) {
                     // A refining identity makes the row pending although its index is set.
                     s[0].speaker_index = 2;
                     s[0].speaker_identity_status = "refining";
                 },
                 {}, {.cleared = 1, .reviewed = 1}},
        GateCase{"names_never_examined", {"Dana", "Speaker4", "Speakers 4"}, 1.0, nullptr, {}, {}},
        GateCase{"leading_space_is_another_label", {" Speaker 2", "Speaker 2"}, 1.0, nullptr, {},
                 {.cleared = 2, .reviewed = 2}},
        GateCase{"row_without_stored_row_ignored", {"Speaker 4"}, 1.0, [](auto& s) { s[0].id = 7; }, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GateLog, NamesRowAndDurationAndSkipsMismatchedLists) {
    // The first row gets sequence number 10 and id 100, the values the log line must show. 1.25 s
    // prints exactly with two decimals.
    ReviewLists l({{.label = "Speaker 4", .duration = 1.25}});
    qv::test::LogCapture log(true);
    const std::vector<db::TranscriptSegment> stored = {stored_for(0)};
    EXPECT_EQ(clear_unsupported_pending_identity_labels(l.rows, l.labels, stored, {}),
              (GateResult{.cleared = 1, .reviewed = 1}));
    EXPECT_TRUE(log.contains(
        "[speaker-label-gate] cleared unsupported pending label seq=10 id=100 label=Speaker 4 duration=1.25s"));
    // Two labels now face one row. Positions no longer match, so the gate returns zero counts and
    // logs the two lengths.
    l.labels.push_back("Speaker 4");
    EXPECT_EQ(clear_unsupported_pending_identity_labels(l.rows, l.labels, stored, {}), GateResult{});
    EXPECT_TRUE(log.contains("[speaker-label-gate] skipped: length mismatch segments=1 labels=2"));
}

}  // namespace speaker_label_confidence_gate_test
}  // namespace qv::speaker
