// Speaker turns: which rows merge (index, gap, overlap, blank rows) and how turns render.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "meeting/transcript_coalesce.h"

namespace qv::meeting::transcript_coalesce {
namespace {

// Builds transcript rows by hand and checks how they are grouped into speaker turns, both as
// rendered lines and as structured Turn values. The table of cases runs through coalesce_to_lines,
// which gives one "label: text" line per turn, while the last test calls coalesce_turns to see the
// times and sequence numbers that the lines leave out. Both use the same gap limit,
// kTurnGapSeconds.
db::TranscriptSegment row(std::int32_t index, double start, double end, std::string text,
                          std::string speaker = "", std::int32_t seq = 0) {
    db::TranscriptSegment s;
    s.speaker_index = index;
    s.start_time_seconds = start;
    s.end_time_seconds = end;
    s.text = std::move(text);
    // Only a positive index with an empty label gets a generated one, such as "Speaker 2". A label
    // of " " is not empty and passes through, which lets a case reach the fallback label.
    s.speaker = speaker.empty() && index > 0 ? "Speaker " + std::to_string(index) : std::move(speaker);
    s.sequence_number = seq;
    return s;
}

struct CoalesceCase {
    const char* name;
    std::vector<db::TranscriptSegment> rows;
    std::string want;   // coalesce_to_lines with the fallback "Speaker" and a 30 s gap
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CoalesceCase; without it, failures would print the struct's raw bytes.
void PrintTo(const CoalesceCase& c, std::ostream* os) { *os << c.name; }
class CoalesceToLines : public ::testing::TestWithParam<CoalesceCase> {};

TEST_P(CoalesceToLines, MergesConsecutiveRowsOfOneSpeaker) {
    EXPECT_EQ(coalesce_to_lines(GetParam().rows, "Speaker", kTurnGapSeconds), GetParam().want);
}

// The limit is inclusive: 40 - 10 = 30.0 merges and 30.1 splits. An overlap gives a negative gap,
// 5 - 10 = -5, and merges. In gap_from_the_turns_end the third row is 25 s after the turn's end at
// 60, though 75 s after the first row's. A merged turn keeps its first row's label. The literal
// before "b" is split because b is a hex digit and would otherwise extend the \x80 escape.
INSTANTIATE_TEST_SUITE_P(
    Turns, CoalesceToLines,
    ::testing::Values(
        CoalesceCase{"no_rows", {}, ""},
        CoalesceCase{"only_blank_rows", {row(1, 0, 1, ""), row(1, 1, 2, " \t\n"), row(0, 2, 3, "\xC2\xA0")}, ""},
        CoalesceCase{"gap_of_30_0_merges", {row(1, 0, 10, "a"), row(1, 40, 41, "b")}, "Speaker 1: a b\n"},
        CoalesceCase{"gap_of_30_1_splits",
                     {row(1, 0, 10, "a"), row(1, 40.1, 41, "b")},
                     "Speaker 1: a\nSpeaker 1: b\n"},
        CoalesceCase{"overlap_merges", {row(1, 0, 10, "a"), row(1, 5, 12, "b")}, "Speaker 1: a b\n"},
        // The gap runs from the last merged row's end, not the first's.
        CoalesceCase{"gap_from_the_turns_end",
                     {row(1, 0, 10, "a"), row(1, 35, 60, "b"), row(1, 85, 86, "c")},
                     "Speaker 1: a b c\n"},
        CoalesceCase{"only_consecutive_rows_merge",
                     {row(1, 0, 1, "a"), row(2, 1, 2, "b"), row(1, 2, 3, "c")},
                     "Speaker 1: a\nSpeaker 2: b\nSpeaker 1: c\n"},
        CoalesceCase{"blank_row_of_another_speaker_is_skipped",
                     {row(1, 0, 1, "a"), row(2, 1, 2, "  "), row(1, 2, 3, "b")},
                     "Speaker 1: a b\n"},
        CoalesceCase{"microphone_and_system_never_merge",
                     {row(0, 0, 1, "hi", "You"), row(1, 1, 2, "hello", "You")},
                     "You: hi\nYou: hello\n"},
        CoalesceCase{"index_decides_not_label",
                     {row(1, 0, 1, "a", "Speaker 1"), row(1, 1, 2, "b", "Alice")},
                     "Speaker 1: a b\n"},
        CoalesceCase{"texts_and_labels_trimmed",
                     {row(1, 0, 1, "  a \n", " Alice "), row(1, 1, 2, "\xE3\x80\x80" "b")},
                     "Alice: a b\n"},
        CoalesceCase{"empty_label_uses_fallback", {row(-1, 0, 1, "pending", " ")}, "Speaker: pending\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoalesceTurns, TurnSpansItsFirstAndLastMergedRows) {
    // The blank third row must leave no trace: the first turn ends at 6.25 with sequence number 5,
    // not at 8.0 with 6. The second row's generated label "Speaker 2" does not replace "Bo", since
    // both rows have index 2.
    const std::vector<db::TranscriptSegment> rows = {row(2, 1.5, 3.0, "one", "Bo", 4), row(2, 3.5, 6.25, "two", "", 5),
                                                     row(2, 7.0, 8.0, " ", "", 6), row(0, 8.0, 9.0, "mine", "You", 7)};
    const std::vector<Turn> want = {
        {.speaker = "Bo", .text = "one two", .start_time_seconds = 1.5, .end_time_seconds = 6.25, .speaker_index = 2,
         .first_sequence_number = 4, .last_sequence_number = 5},
        {.speaker = "You", .text = "mine", .start_time_seconds = 8.0, .end_time_seconds = 9.0, .speaker_index = 0,
         .first_sequence_number = 7, .last_sequence_number = 7}};
    EXPECT_EQ(coalesce_turns(rows, kTurnGapSeconds), want);
}

}  // namespace
}  // namespace qv::meeting::transcript_coalesce
