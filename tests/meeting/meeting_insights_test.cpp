// The live-notes reply read line by line, titles, and the insights' requests.
#include "meeting/meeting_insights.h"

#include <gtest/gtest.h>

#include <mutex>

#include "llm/llm_priority.h"
#include "meeting_pass_fixture.h"

namespace qv::meeting {
namespace {

// A whole reply and the notes expected from it, in the order of their lines. An empty list means
// the reply holds nothing worth keeping.
struct NoteReplyCase {
    const char* name;
    std::string reply;
    std::vector<LiveNoteItem> want;
};

class LiveNoteReply : public ::testing::TestWithParam<NoteReplyCase> {};

TEST_P(LiveNoteReply, ReadsOneItemPerLine) { EXPECT_EQ(parse_live_note_reply(GetParam().reply), GetParam().want); }

// Labels match in either case, and a line without one becomes a key point. Lines that are "none"
// or start with the word "no" are dropped, but "Nothing changes" stays. A bullet followed by a
// blank is removed and leaves "**Action:** Call Dana", which isn't read as a label; with no blank,
// "-**Action:** Call Dana" is an action whose text keeps the marks after the colon, "** Call
// Dana".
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

// A model reply and the title made from it; no value means that the reply has no usable title.
struct TitleCase {
    const char* name;
    std::string reply;
    std::optional<std::string> want;
};

class GeneratedTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(GeneratedTitle, IsOneShortLine) { EXPECT_EQ(generated_session_title(GetParam().reply), GetParam().want); }

// The limit is 80 characters, not bytes: 79 x and two "é" make 81 characters, and the result keeps
// one "é", which is 81 bytes. A longer title is cut back to the last blank that fits, so 70 a, a
// blank and 20 b give the 70 a alone, while 100 x without a blank are cut at 80.
INSTANTIATE_TEST_SUITE_P(
    Titles, GeneratedTitle,
    ::testing::Values(TitleCase{"quoted", "\"Pricing Review\"", "Pricing Review"},
                      TitleCase{"two_quote_marks", "\"\"", std::nullopt},
                      TitleCase{"blank", " \n\t\n", std::nullopt},
                      TitleCase{"first_non_blank_line", "\n\n  Budget sync  \nWhy: it was about money", "Budget sync"},
                      TitleCase{"marks_and_label", "### **Title: \"Q3 plan\"**", "Q3 plan"},
                      TitleCase{"white_space_runs", "Q3\t\tplan   review", "Q3 plan review"},
                      TitleCase{"cut_at_a_word", std::string(70, 'a') + " bbbbbbbbbbbbbbbbbbbb", std::string(70, 'a')},
                      TitleCase{"one_long_word_cut_by_characters", std::string(100, 'x'), std::string(80, 'x')},
                      TitleCase{"never_splits_a_character", std::string(79, 'x') + "\xC3\xA9\xC3\xA9",
                                std::string(79, 'x') + "\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing or blank title counts as default, and a "(continued)" ending doesn't turn a default
// title into a chosen one.
TEST(DefaultSessionTitle, OnlyTitlesNobodyChose) {
    for (std::optional<std::string> t : {std::optional<std::string>{}, std::optional<std::string>{"  "},
                                         std::optional<std::string>{"Untitled Meeting"},
                                         std::optional<std::string>{"New Meeting"},
                                         std::optional<std::string>{"Untitled Meeting (continued)"}})
        EXPECT_TRUE(is_default_session_title(t)) << t.value_or("<none>");
    // The default has to match as a whole: "New Meeting with Acme" only begins like one and is
    // kept.
    for (const char* t : {"Q3 Budget Review", "Q3 Budget Review (continued)", "New Meeting with Acme"})
        EXPECT_FALSE(is_default_session_title(std::string(t))) << t;
}

// A meeting's insights are what its End asks for, and the user waits for them: each of their
// requests runs in the user's turn (the re-pass gives way, the server has the program's
// priority), which ends with them.
struct InsightsTest : test::MeetingPassTest {
    InsightsTest() { settle_readiness(); }
};

TEST_F(InsightsTest, EveryRequestRunsInTheUsersTurn) {
    rows(4);
    // Written on the fake server's thread; the reply's socket orders it, unseen by the sanitizer.
    std::mutex during_mutex;
    // Gets one entry for each request, so its length also shows how many requests were made.
    std::vector<bool> during;
    srv.set_responder([&](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
        std::lock_guard lock(during_mutex);
        // The flag has to be read while the request is being answered; once the call has returned,
        // the turn is already over.
        during.push_back(llm::llm_priority::user_turn_active());
        return std::nullopt;
    });
    // The replies are used up in the order of the requests: one in prose, then two empty JSON
    // lists.
    for (const char* reply : {"They agreed on Friday.", "[]", "[]"}) chat(reply);
    ASSERT_TRUE(generate_meeting_insights(db, engine, std::string(test::kPassSession)));
    std::lock_guard lock(during_mutex);
    // The fixture names its session "Roadmap sync", which is not a default title, so three
    // requests are expected and not four.
    EXPECT_EQ(during, std::vector<bool>(3, true)) << "the session's own title stays: no title request";
    EXPECT_FALSE(llm::llm_priority::user_turn_active());
}

}  // namespace
}  // namespace qv::meeting
