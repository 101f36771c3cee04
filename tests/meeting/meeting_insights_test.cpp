// The live-notes reply read line by line.
#include "meeting/meeting_insights.h"

#include <gtest/gtest.h>

namespace qv::meeting {
namespace {

struct NoteReplyCase {
    const char* name;
    std::string reply;
    std::vector<LiveNoteItem> want;
};

class LiveNoteReply : public ::testing::TestWithParam<NoteReplyCase> {};

TEST_P(LiveNoteReply, ReadsOneItemPerLine) { EXPECT_EQ(parse_live_note_reply(GetParam().reply), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Notes, LiveNoteReply,
    ::testing::Values(
        NoteReplyCase{"three_kinds",
                      "Action: Send the pricing deck by Friday\ndecision: ship the beta\nBudget stays at 40k",
                      {{"Send the pricing deck by Friday", "action-item"},
                       {"ship the beta", "decision"},
                       {"Budget stays at 40k", "key-point"}}},
        NoteReplyCase{"nothing_new", "none\nNONE\nNo new decisions.\nno action items\n\n  \n", {}},
        NoteReplyCase{"no_without_a_blank_is_a_key_point", "Nothing changes on pricing", {{"Nothing changes on pricing", "key-point"}}},
        NoteReplyCase{"dash_blank_then_bold_stays_a_key_point", "- **Action:** Call Dana",
                      {{"**Action:** Call Dana", "key-point"}}},
        NoteReplyCase{"dash_then_bold_is_an_action", "-**Action:** Call Dana", {{"** Call Dana", "action-item"}}},
        NoteReplyCase{"labels_alone_are_dropped", "Action:\nDecision:   \nACTION: Book the room",
                      {{"Book the room", "action-item"}}},
        NoteReplyCase{"crlf_lines_and_bullets", "* Action: A\r\n-- Decision: B\r\n", {{"A", "action-item"}, {"B", "decision"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::meeting
