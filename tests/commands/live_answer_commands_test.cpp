// The fast answer and the card commands through the real bridge, on a real listener.db, with
// the scripted model-server double: the card and its announcement, every early stop, the
// repeat key, and the cards a user reads, dismisses and claims.
#include <nlohmann/json.hpp>

#include "commands/live_answer_commands.h"
#include "db/cards.h"
#include "db/commitments.h"
#include "core/text.h"
#include "live_meeting_fixture.h"
#include "llm/llm_priority.h"

namespace qv::commands {
namespace {

using nlohmann::json;
namespace lanes = llm::llm_priority;

// A scripted model reply in three labelled sections. The card's headline has to start with the
// first bullet under ANSWER, without the label itself.
constexpr const char* kAnswer =
    "ANSWER:\n- **Frame**: Usage-based\n- **Approach**: Seats plus volume\n- **Proof**: Acme pays 40k\n"
    "- **Close**: Offer a pilot\nFACTS:\n- List price is 40k\nWHY:\n- They asked about cost";
// Word for word the last line of `recent` and the text of row 3, so a card made from it can be
// checked against that row's number and time.
constexpr const char* kQuestion = "What is your pricing model?";

// A live meeting with three stored rows and a default piece of recent text that ends in a
// question.
struct FastAnswerTest : test::LiveMeetingTest {
    std::string recent = "Lee: We have looked at three vendors so far.\nDana: What is your pricing model?";

    void SetUp() override {
        LiveMeetingTest::SetUp();
        // A fatal failure in the base only returns from the base's own SetUp. Without this check
        // the rows would be added to a meeting that may not be there.
        if (HasFatalFailure()) return;
        add_row(sid, 1, "Lee", "We have looked at three vendors so far.", 0.0, 4.0);
        add_row(sid, 2, "Lee", "Budget is tight this quarter.", 4.5, 9.25);
        // Row 3 is the newest and ends at 12.75 seconds: the card takes over both values as its
        // segment_seq and timestamp_seconds.
        add_row(sid, 3, "Dana", "What is your pricing model?", 9.5, 12.75);
    }
    json fast_answer(const std::string& session, const std::string& text) {
        return call_json("process_transcript_for_fast_answer", args({{"sessionId", session}, {"recentText", text}}));
    }
    json fast_answer(const std::string& text) { return fast_answer(sid, text); }
    json active_cards(const std::string& session) { return call_json("get_active_cards", args({{"sessionId", session}})); }
};

TEST_F(FastAnswerTest, AQuestionBecomesOneAnnouncedSuggestCard) {
    attach_double();
    // Queued before the question is asked, as the double answers from what has been scripted.
    reply(kAnswer);
    const json ids = fast_answer(recent);
    // The log lines are printed on a failure, because an early stop shows only as an empty list
    // and gives its reason in the log.
    ASSERT_EQ(ids.size(), 1u) << join(logs.lines(), "\n");

    const json cards = active_cards(sid);
    ASSERT_EQ(cards.size(), 1u);
    const json& card = cards[0];
    EXPECT_EQ(card["id"], ids[0]);
    EXPECT_EQ(card["type"], "suggest");
    EXPECT_EQ(card["depth"], "fast_answer");
    EXPECT_EQ(card["triggered_by"], kQuestion);
    EXPECT_EQ(card["segment_seq"], 3);
    EXPECT_EQ(card["timestamp_seconds"], 12.75);
    // A find() result of 0 means "starts with"; the rest of the headline is left open.
    EXPECT_EQ(card["headline"].get<std::string>().find("- **Frame**: Usage-based"), 0u) << card["headline"];
    EXPECT_EQ(card["detail"].get<std::string>().find(fmt::format("Question:\n{}", kQuestion)), 0u) << card["detail"];

    EXPECT_EQ(page_events("cards-updated"),
              (std::vector<json>{{{"session_id", sid}, {"card_id", ids[0]}, {"source", "fast_answer"}}}));
    EXPECT_TRUE(logs.contains(fmt::format("[fast-answer] Card saved for question: {}", kQuestion)));

    const auto sent = chats();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["max_tokens"], 600);
    // Compared as float, since 0.2 has no exact binary form and an exact comparison with the
    // parsed double would fail.
    EXPECT_FLOAT_EQ(sent[0]["temperature"].get<float>(), 0.2f);
    EXPECT_NE(user_text(sent[0]).find(kQuestion), std::string::npos);
    EXPECT_EQ(lanes::ACTIVE_LIVE_REQUESTS.load(), 0u) << "the Live lane was released";
    EXPECT_TRUE(logs.contains("[llm-priority] entered Live lane reason=fast_live_answer"));

    // The same question on the same text asks nothing.
    EXPECT_EQ(fast_answer(recent), json::array());
    EXPECT_EQ(chats().size(), 1u);
}

// One more line makes the text new, so the repeat check lets it through and the model is asked a
// second time. The answer is the same, though, and the card still active from the first round
// keeps it from being stored.
TEST_F(FastAnswerTest, AnAnswerThatRepeatsAnActiveCardIsNeitherStoredNorAnnounced) {
    attach_double();
    reply(kAnswer);
    reply(kAnswer);
    ASSERT_EQ(fast_answer(recent).size(), 1u);
    EXPECT_EQ(fast_answer(recent + "\nDana: What is your pricing model?"), json::array());
    EXPECT_EQ(chats().size(), 2u) << "the second text is new";
    EXPECT_EQ(active_cards(sid).size(), 1u);
    EXPECT_EQ(page_events("cards-updated").size(), 1u);
}

TEST_F(FastAnswerTest, UserPrioritySkipsAndTheSkippedTextStaysAnswered) {
    attach_double();
    // Opens a window of one minute in which the user's own question goes first.
    lanes::USER_PRIORITY_UNTIL_MS = lanes::now_ms() + 60000;
    EXPECT_EQ(fast_answer(recent), json::array());
    EXPECT_TRUE(logs.contains("[fast-answer] Skipping - user question has priority"));

    // The window is closed again, yet the text stays unanswered: it was noted as handled before
    // the skip, so asking again counts as a repeat.
    lanes::USER_PRIORITY_UNTIL_MS = 0;
    EXPECT_EQ(fast_answer(recent), json::array());
    EXPECT_TRUE(chats().empty());

    // Another session in between makes the text new again.
    reply(kAnswer);
    reply(kAnswer);
    // Only the latest pair of session and text is remembered. The other session's call replaces
    // it, so the first session's text is new again. Its card is stored as well, because a like
    // card in another session does not count as a repeat.
    const std::string other = new_uuid_v4();
    ASSERT_TRUE(db::create_session(db(), other, "Other"));
    EXPECT_EQ(fast_answer(other, recent).size(), 1u);
    EXPECT_EQ(fast_answer(recent).size(), 1u);
    EXPECT_EQ(chats().size(), 2u);
}

// No double is attached here. The call stops at the readiness check, before it looks for a server,
// starts a model or claims priority for the Live lane.
TEST_F(FastAnswerTest, WithoutALoadedModelNothingIsAskedOrStarted) {
    EXPECT_EQ(fast_answer(recent), json::array());
    EXPECT_TRUE(logs.contains("[fast-answer] Skipping - LLM not ready"));
    EXPECT_EQ(server_searches, 0);
    EXPECT_FALSE(llm::INIT_IN_PROGRESS);
    EXPECT_EQ(lanes::LIVE_PRIORITY_UNTIL_MS.load(), 0u);
}

// The question comes from the text passed in, so a card is made even without stored rows. Its time
// is null, which is not the same as second 0 of the meeting.
TEST_F(FastAnswerTest, ASessionWithoutRowsGetsNoTimeAndSequenceZero) {
    attach_double();
    reply(kAnswer);
    const std::string empty = new_uuid_v4();
    ASSERT_TRUE(db::create_session(db(), empty, "Fresh"));
    ASSERT_EQ(fast_answer(empty, recent).size(), 1u);
    const json cards = active_cards(empty);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_TRUE(cards[0]["timestamp_seconds"].is_null());
    EXPECT_EQ(cards[0]["segment_seq"], 0);
}

TEST_F(FastAnswerTest, AFailedModelCallGivesNoCard) {
    attach_double();
    // The error is logged and the command still succeeds with an empty list. The Live lane has to
    // be released on this path too, or the active count would stay up.
    srv->push({.status = 500, .body = R"({"error":{"message":"boom"}})"});
    EXPECT_EQ(fast_answer(recent), json::array());
    EXPECT_EQ(logs.lines_starting("[fast-answer] LLM call failed: ").size(), 1u);
    EXPECT_EQ(active_cards(sid), json::array());
    EXPECT_TRUE(page_events("cards-updated").empty());
    EXPECT_EQ(lanes::ACTIVE_LIVE_REQUESTS.load(), 0u);
}

// Unlike a failed model call, a failed save reaches the caller as an error. The reply is needed
// because the model is asked before the session is found to belong to someone else.
TEST_F(FastAnswerTest, ACardThatCannotBeStoredIsTheError) {
    attach_double();
    reply(kAnswer);
    foreign_session("their-session");
    auto r = call("process_transcript_for_fast_answer",
                  args({{"sessionId", "their-session"}, {"recentText", recent}}));
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body, "Failed to save fast answer card: Session not found: their-session");
}

// ---- cards -------------------------------------------------------------------------------------

struct CardCommandsTest : FastAnswerTest {
    // Adding can succeed without storing, so the outcome is checked as well as the error. Cards of
    // one session need headlines that differ, or one could be taken for a repeat.
    void add_card(const std::string& session, const std::string& id, const std::string& headline) {
        auto added = db::add_briefing_card(db(), {.id = id, .session_id = session, .type = "suggest", .headline = headline});
        ASSERT_TRUE(added) << added.error().describe();
        ASSERT_EQ(*added, db::CardAdded::Stored);
    }
    std::vector<std::string> active_ids(const std::string& session) {
        std::vector<std::string> out;
        for (const auto& c : active_cards(session)) out.push_back(c["id"]);
        return out;
    }
};

TEST_F(CardCommandsTest, ActiveCardsAreNewestFirstAndOnlyInScope) {
    add_card(sid, "c-old", "Mention the case study");
    add_card(sid, "c-mid", "Ask about their timeline");
    add_card(sid, "c-new", "Confirm the budget owner");
    // Only c-old is given another time. The other two can share the same created_at, so the order
    // below also requires that the later insert comes first on a tie.
    exec("UPDATE briefing_cards SET created_at = '2026-01-01 09:00:00' WHERE id = 'c-old'");
    EXPECT_EQ(active_ids(sid), (std::vector<std::string>{"c-new", "c-mid", "c-old"}));

    EXPECT_EQ(call_json("dismiss_card", args({{"cardId", "c-mid"}})), json(nullptr));
    // An unknown id is answered like a known one, with null.
    EXPECT_EQ(call_json("dismiss_card", args({{"cardId", "no-such-card"}})), json(nullptr));
    EXPECT_EQ(active_ids(sid), (std::vector<std::string>{"c-new", "c-old"}));

    foreign_session("their-session");
    // Inserted by SQL because the ordinary way of saving refuses a session of another account.
    exec("INSERT INTO briefing_cards (id, session_id, type, headline) VALUES ('c-theirs', 'their-session', 'suggest', 'x')");
    EXPECT_EQ(active_cards("their-session"), json::array());
    EXPECT_EQ(call_json("dismiss_card", args({{"cardId", "c-theirs"}})), json(nullptr));
    // The null answer does not tell whether anything was dismissed, so the row itself is read.
    auto dismissed = db().query_one("SELECT dismissed FROM briefing_cards WHERE id = 'c-theirs'", {},
                                    [](const db::Statement& row) { return row.int64(0); });
    ASSERT_TRUE(dismissed && *dismissed);
    EXPECT_EQ(**dismissed, 0) << "another account's card is left alone";
}

// Claiming does two things: it files the text as a commitment of the user, and it takes the card
// out of the active list.
TEST_F(CardCommandsTest, AClaimedActionItemIsTheUsersOpenCommitmentAndLeavesTheCards) {
    add_card(sid, "c-item", "Send the security questionnaire");
    add_card(sid, "c-other", "Ask about their timeline");
    EXPECT_EQ(call_json("claim_live_action_item",
                        args({{"sessionId", sid}, {"cardId", "c-item"}, {"text", "Send the security questionnaire"}})),
              json(nullptr));
    EXPECT_EQ(active_ids(sid), (std::vector<std::string>{"c-other"}));

    const json rows = call_json("get_session_commitments", args({{"sessionId", sid}}));
    ASSERT_EQ(rows.size(), 1u);
    const json& c = rows[0];
    EXPECT_EQ(c["type"], "action_item");
    EXPECT_EQ(c["owner"], "You");
    EXPECT_EQ(c["assignee"], "You");
    EXPECT_EQ(c["assignee_source"], "user");
    // The user has said so directly, hence the full confidence and "user" as the source.
    EXPECT_EQ(c["assignee_confidence"], 1.0);
    EXPECT_EQ(c["description"], "Send the security questionnaire");
    EXPECT_EQ(c["status"], "open");
    EXPECT_EQ(c["mine"], true);
    EXPECT_TRUE(c["deadline"].is_null());
    EXPECT_TRUE(c["assignee_person_id"].is_null());

    // A meeting of another account, like one that is not there, takes no commitment.
    foreign_session("their-session");
    // The card named here is one of the user's own and still active. As the commitment is refused
    // first, the card must stay where it is, and the count of commitments stays at 1.
    auto r = call("claim_live_action_item", args({{"sessionId", "their-session"}, {"cardId", "c-other"}, {"text", "x"}}));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Failed to add commitment: Session not found: their-session");
    EXPECT_EQ(call_json("get_commitments").size(), 1u);
    EXPECT_EQ(active_ids(sid), (std::vector<std::string>{"c-other"}));
}

}  // namespace
}  // namespace qv::commands
