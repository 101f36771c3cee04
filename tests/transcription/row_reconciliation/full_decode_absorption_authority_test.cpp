// Whether a row that gap spans absorb may be deleted: covered by the spans alone, by the spans
// with the rows that stay beside it, or, for an unfinished row, by spans that finish its
// sentence from its first words on.
#include <gtest/gtest.h>

#include "support/full_decode_session.h"
#include "transcription/row_reconciliation/full_decode_absorption_authority.h"

namespace qv::transcription {
namespace {

using test::spoken;
using test::transcript_row;

FullDecodeGapSpan absorbing(const char* text, double start, std::vector<std::int64_t> ids, double step = 0.3) {
    FullDecodeGapSpan s{.text = text, .tokens = spoken(text, start, step), .absorbed_row_ids = std::move(ids)};
    s.start = s.tokens.front().start;
    s.end = s.tokens.back().end;
    return s;
}

struct AuthorityCase {
    const char* name;
    db::TranscriptSegment row;
    std::vector<db::TranscriptSegment> others;
    std::vector<FullDecodeGapSpan> spans;
    bool authorized;
};

TEST(AbsorbedRowDelete, WordsMustBeCovered) {
    const auto row = [](const char* text) { return transcript_row(1, text, 10.0, 12.0); };
    const auto neighbour = [](double start, const char* lane = "system", std::int64_t id = 2) {
        return transcript_row(id, "today.", start, start + 0.5, lane);
    };
    // The span lacks the row's last word "today"; a row that stays right after it has it.
    const auto short_span = absorbing("We can ship it", 10.0, {1}, 0.5);
    const std::vector<AuthorityCase> cases = {
        {"all_words", row("we can ship it"), {}, {absorbing("We can ship it tomorrow.", 10.0, {1})}, true},
        {"three_of_four_unfinished", row("we can ship it"), {}, {absorbing("We can ship tomorrow.", 10.0, {1}, 0.5)},
         false},
        {"three_of_four_finished", row("we can ship it."), {}, {absorbing("We can ship tomorrow.", 10.0, {1}, 0.5)},
         false},
        {"no_span", row("we can ship it"), {}, {}, false},
        {"neighbour_0_2s_after", row("we can ship it today."), {neighbour(12.2)}, {short_span}, true},
        {"neighbour_overlapping", row("we can ship it today."), {neighbour(11.9)}, {short_span}, true},
        {"neighbour_0_3s_after", row("we can ship it today."), {neighbour(12.3)}, {short_span}, false},
        {"neighbour_0_2s_before", row("today we can ship it."), {transcript_row(2, "Today", 9.3, 9.8)}, {short_span},
         true},
        {"neighbour_other_lane", row("we can ship it today."), {neighbour(12.2, "microphone")}, {short_span}, false},
        {"neighbour_absorbed_too", row("we can ship it today."), {neighbour(12.2)},
         {short_span, absorbing("Today.", 12.2, {2})}, false},
        // The row itself among the rows adds nothing.
        {"itself", row("we can ship it today."), {row("we can ship it today.")}, {short_span}, false},
        // Step by step: one span reaches from 0.25 s before the row starts to its end.
        {"unfinished_covered_from_its_start", transcript_row(1, "and then we decided to move on with", 10.0, 12.4), {},
         {absorbing("And then we decided to move on.", 9.8, {1}, 0.4)}, true},
        {"unfinished_other_start", transcript_row(1, "and then we decided to move on with", 10.0, 12.4), {},
         {absorbing("So then we decided to move on.", 9.8, {1}, 0.4)}, false},
        {"unfinished_span_starts_late", transcript_row(1, "and then we decided to move on with", 10.0, 12.4), {},
         {absorbing("And then we decided to move on.", 10.3, {1}, 0.4)}, false},
        {"unfinished_span_unfinished", transcript_row(1, "and then we decided to move on with", 10.0, 12.4), {},
         {absorbing("And then we decided to move on", 9.8, {1}, 0.4)}, false},
        {"finished_row_not_from_its_start", transcript_row(1, "and then we decided to move on with.", 10.0, 12.4),
         {}, {absorbing("And then we decided to move on.", 9.8, {1}, 0.4)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<db::TranscriptSegment> rows = c.others;
        rows.push_back(c.row);
        EXPECT_EQ(absorbed_row_delete_is_authorized(c.row, rows, c.spans), c.authorized);
        EXPECT_EQ(absorbed_row_delete_is_authorized_for_refs(c.row, test::row_refs(rows), c.spans), c.authorized);
    }
}

// The row's 28 characters against the span's 24: a common subsequence of 24 (0.857) falls just
// short of the 0.86 the words-and-characters tests need, so only the start coverage lets it go.
TEST(AbsorbedRowDelete, StartCoverageDecidesWhatTheCharactersMiss) {
    const auto row = transcript_row(1, "and then we decided to move on with", 10.0, 12.4);
    const std::vector spans = {absorbing("And then we decided to move on.", 9.8, {1}, 0.4)};
    EXPECT_FALSE(absorbed_row_delete_is_lossless(row, spans));
    EXPECT_TRUE(absorbed_row_delete_is_authorized(row, {}, spans));
    // Several spans count together, their words in order and their ends as the widest.
    const std::vector two = {absorbing("And then we", 9.8, {1}, 0.4), absorbing("decided to move on.", 11.0, {1}, 0.4)};
    EXPECT_TRUE(absorbed_row_delete_is_authorized(row, {}, two));
}

}  // namespace
}  // namespace qv::transcription
