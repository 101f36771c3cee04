// The live cards pass's readers of model replies and its context caps: the block and marker
// grammar of coaching replies, the commitment check's "nothing promised" answers, and the
// earlier conversation kept by characters.
#include <gtest/gtest.h>

#include "core/text.h"
#include "meeting/live_cards.h"

namespace qv::meeting {
namespace {

TEST(CoachingReply, BlocksOpenAtHeadersAndEmptyOnesAreDropped) {
    // The header word decides the kind of a block: ANSWER opens a "suggest" block and Suggest an
    // "anticipate" one. Headers are found in either letter case and behind a bullet mark.
    const auto blocks = parse_coaching_reply(
        "Here are your cards:\n"     // before the first header: ignored
        "ALERT:\n"                    // no lines before the next header: dropped
        "ANSWER: Offer the pilot\r\n"
        "  TRIGGER: budget  \n"
        "\n"
        "None\n"
        "* Suggest: ask about timing\n"
        "- alert:\n");                // no lines at the end: dropped
    ASSERT_EQ(blocks.size(), 2u);
    // The text after the header is the first body line. Blank and "None" lines are gone and the
    // others trimmed, but the TRIGGER line stays in the body, where parse_coaching_body reads it.
    EXPECT_EQ(blocks[0], (CoachingBlock{"suggest", "Offer the pilot\nTRIGGER: budget"}));
    EXPECT_EQ(blocks[1], (CoachingBlock{"anticipate", "ask about timing"}));
    EXPECT_TRUE(parse_coaching_reply("none").empty());
    EXPECT_TRUE(parse_coaching_reply("").empty());
}

TEST(CoachingReply, MarkersFillTheFieldsAndCardWordsBeforeTheTriggerAreIgnored) {
    // Plain lines count before the first marker and after COACHING; after a trigger they are
    // dropped. The lower-case "trigger:" is ordinary text, while the upper-case one ends the
    // coaching and replaces the first trigger.
    const auto f = parse_coaching_body(
        "SUGGESTED phrasing: skip\n"
        "Keep it short\n"
        "Trigger: price came up\n"
        "after the trigger: ignored\n"
        "CONTEXT:  renewal \n"
        "Connection: Dana owns budget\n"
        "COACHING: lead with value\n"
        "\n"
        "- offer a pilot\n"
        "trigger: a plain line inside coaching\n"
        "TRIGGER: the second trigger wins\n"
        "ignored again");
    EXPECT_EQ(f.trigger, "the second trigger wins");
    EXPECT_EQ(f.context, "renewal");
    EXPECT_EQ(f.connection, "Dana owns budget");
    EXPECT_EQ(f.lines, (std::vector<std::string>{"Keep it short", "lead with value", "- offer a pilot",
                                                 "trigger: a plain line inside coaching"}));
}

TEST(CommitmentReply, OnlyARealPromiseCounts) {
    // Refusals are recognised in any of these spellings, and an empty reply counts as one.
    for (const char* r : {"", "  ", "none", "None.", "NO", "no.", "No, nothing was promised", "no one did",
                          "There was no commitment.", "No action items", "nothing", "N/A"}) {
        SCOPED_TRACE(r);
        EXPECT_TRUE(says_no_commitment(r));
    }
    // "Nobody" starts with "No" but is another word, and "nothing" counts as a refusal alone, not
    // with more text behind it.
    for (const char* r : {"Dana → send the deck (by Friday)", "Nobody disagreed; Lee → book the room", "nothing else?"}) {
        SCOPED_TRACE(r);
        EXPECT_FALSE(says_no_commitment(r));
    }
}

TEST(CardContext, TheEarlierConversationKeepsItsLastCharacters) {
    CardContextParts parts;
    // 3000 one-byte and 1000 two-byte characters fill the cap exactly, so just "start " must go. A
    // cap in bytes would also cut a thousand of the a's.
    parts.earlier_conversation = "start " + std::string(3000, 'a');
    for (int i = 0; i < 1000; ++i) parts.earlier_conversation += "é";
    cap_card_context(parts);
    const std::string note = "[earlier conversation truncated to recent context]\n";
    ASSERT_TRUE(parts.earlier_conversation.starts_with(note));
    // The note comes on top of the cap and is taken off before counting.
    const std::string kept = parts.earlier_conversation.substr(note.size());
    EXPECT_EQ(utf8_length(kept), kCardEarlierChars);
    EXPECT_EQ(kept.substr(0, 3000), std::string(3000, 'a'));

    // A text of exactly the cap is left alone and gets no note.
    CardContextParts exact;
    exact.earlier_conversation = std::string(kCardEarlierChars, 'x');
    cap_card_context(exact);
    EXPECT_EQ(exact.earlier_conversation, std::string(kCardEarlierChars, 'x'));
}

TEST(CardContext, SectionsAppearOnlyWithText) {
    // The background alone gives no context; it appears once there is another section to go with
    // it.
    EXPECT_EQ(assemble_card_context({.user_background = "name: Sam"}), "");
    EXPECT_EQ(assemble_card_context({.user_background = "name: Sam", .user_notes = "- [t=1.0s] hi"}),
              "\n\n=== YOUR BACKGROUND ===\nname: Sam\n\n=== USER NOTES ===\n- [t=1.0s] hi");
    EXPECT_EQ(assemble_card_context({.earlier_conversation = "Lee: hi", .domain_context = "## acme\nx"}),
              "=== EARLIER CONVERSATION ===\nLee: hi\n=== GROUND TRUTH (reason from these facts) ===\n## acme\nx");
}

}  // namespace
}  // namespace qv::meeting
