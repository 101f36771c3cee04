// Live notes and insights through the real bridge, on a real listener.db, with the scripted
// model-server double: the gates, the notes of continued sessions, and what two insight runs
// leave in the store.
#include <nlohmann/json.hpp>

#include "commands/insight_commands.h"
#include "core/text.h"
#include "db/commitments.h"
#include "db/highlights.h"
#include "db/notes.h"
#include "db/preps.h"
#include "live_meeting_fixture.h"
#include "llm/llm_priority.h"
#include "meeting/prompts.h"

namespace qv::commands {
namespace {

using nlohmann::json;
namespace lanes = llm::llm_priority;

// The helpers go through the bridge for what the page would do and straight to the database for
// what must already be there. Notes added here therefore bypass the model.
struct InsightCommandsTest : test::LiveMeetingTest {
    json live_notes(const std::string& session, std::string_view text) {
        return call_json("generate_live_notes", args({{"sessionId", session}, {"recentText", text}}));
    }
    void add_note(const std::string& session, const std::string& text) {
        // The assertion returns from the function on failure, which is why this helper returns
        // void.
        ASSERT_TRUE(db::add_note(db(), new_uuid_v4(), session, text, std::nullopt, std::nullopt, "[]"));
    }
    std::string captured(const json& chat) {
        const std::string user = user_text(chat), head = "=== Already Captured ===\n";
        const auto at = user.find(head);
        if (at == std::string::npos) return {};
        // Takes the text from the end of the heading to the next blank line. The search starts at
        // the heading, so the blank line before it is not found by mistake.
        return user.substr(at + head.size(), user.find("\n\n", at) - at - head.size());
    }
};

TEST_F(InsightCommandsTest, LiveNotesNeedFifteenBytesOfTrimmedText) {
    attach_double();
    // The first call below stops at the length gate and leaves this reply queued; the second call
    // takes it.
    reply("Action: Call Dana about the pilot");
    // The text is 18 bytes as sent but 14 once trimmed, so it is the trimmed length that is held
    // against the limit of 15.
    EXPECT_EQ(live_notes(sid, "  abcdefghijklmn \n"), json::array());
    EXPECT_TRUE(logs.contains("[notes] Skipping — text too short (14 chars)"));
    EXPECT_TRUE(chats().empty());

    EXPECT_EQ(live_notes(sid, " abcdefghijklmno\n"),
              (json::array({{{"text", "Call Dana about the pilot"}, {"type", "action-item"}}})));
    // 17 is the untrimmed length, 15 letters with a space and a newline; the next log line gives
    // the trimmed 15.
    EXPECT_TRUE(logs.contains(fmt::format("[notes] === CALLED === session={} text_len=17", sid.substr(0, 8))));
    EXPECT_TRUE(logs.contains("[notes] Generating from 15 chars of transcript"));
    const auto sent = chats();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["max_tokens"], 600);
    EXPECT_FLOAT_EQ(sent[0]["temperature"].get<float>(), 0.2f);
    EXPECT_TRUE(user_text(sent[0]).ends_with("=== Recent Transcript ===\n abcdefghijklmno\n")) << "sent as received";
    // No prep is linked to this session, so the prompt leaves the context section out altogether.
    EXPECT_EQ(user_text(sent[0]).find("=== Meeting Context ==="), std::string::npos);
}

TEST_F(InsightCommandsTest, LiveNotesSkipWithoutAModelOrWhileHeldBackAndFailOnAModelError) {
    const std::string text = "We will ship the beta on the first of May.";
    EXPECT_EQ(live_notes(sid, text), json::array());
    EXPECT_TRUE(logs.contains("[notes] Skipping — LLM not ready"));
    // Live notes do not go looking for a server when none is attached; they answer an empty list
    // at once. The insights run tested further down answers an error there.
    EXPECT_EQ(server_searches, 0);

    attach_double();
    // The hold is a point in time on the lanes' own clock, here a minute ahead. It is shared state
    // outside the fixture, so it is set back to 0 before the next request is tried.
    lanes::USER_PRIORITY_UNTIL_MS = lanes::now_ms() + 60000;
    EXPECT_EQ(live_notes(sid, text), json::array());
    EXPECT_TRUE(logs.contains("[notes] Skipping — user_priority_active"));
    EXPECT_TRUE(chats().empty());

    lanes::USER_PRIORITY_UNTIL_MS = 0;
    // Once the request has been sent, a failure is the command's error, not an empty list as at
    // the gates above.
    srv->push({.status = 500, .body = R"({"error":{"message":"model crashed"}})"});
    auto r = call("generate_live_notes", args({{"sessionId", sid}, {"recentText", text}}));
    EXPECT_NE(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("LLM call failed: ")) << r.body;
}

TEST_F(InsightCommandsTest, LiveNotesSeeTheNotesOfTwentyEarlierSessionsAndThePrep) {
    // s0 <- s1 <- ... <- s21, one note each; the model sees s21's own note and twenty before it.
    std::vector<std::string> chain{sid};
    add_note(sid, "note 0");
    for (int n = 1; n <= 21; ++n) {
        chain.push_back(new_uuid_v4());
        // Session n continues session n - 1, so following the links from chain[21] leads back
        // towards sid.
        ASSERT_TRUE(db::create_continued_session(db(), chain[n - 1], chain[n]));
        add_note(chain[n], fmt::format("note {}", n));
    }
    ASSERT_TRUE(db::create_meeting_prep(db(), "prep-1", "Acme renewal", "Dana, Lee", std::nullopt, "Close the deal"));
    // The prep is linked to the last session alone, the one the notes are asked for.
    ASSERT_TRUE(db::update_meeting_prep_field(db(), "prep-1", "session_id", chain[21]));
    attach_double();
    reply("none");
    EXPECT_EQ(live_notes(chain[21], "We will ship the beta on the first of May."), json::array());
    std::vector<std::string> want;
    // The newest note comes first. Notes 21 to 1 are the session's own and those of twenty earlier
    // ones; note 0 would be the twenty-first step back and is left out.
    for (int n = 21; n >= 1; --n) want.push_back(fmt::format("note {}", n));
    ASSERT_EQ(chats().size(), 1u);
    EXPECT_EQ(captured(chats()[0]), join(want, "; "));
    EXPECT_TRUE(user_text(chats()[0]).starts_with(
        "=== Meeting Context ===\nParticipants: Dana, Lee. Goal: Close the deal\n\n=== Already Captured ===\n"));

    // A chain that loops back ends after twenty steps.
    exec("UPDATE sessions SET continued_from = ?1 WHERE id = ?2", {chain[1], sid});
    // chain[1] and sid now continue each other. From chain[1] the walk alternates between them for
    // twenty steps, so the prompt holds 21 pieces, with the two notes repeated. None of the notes
    // contains a semicolon, so the split counts them exactly.
    exec("UPDATE sessions SET continued_from = ?1 WHERE id = ?2", {sid, chain[1]});
    reply("none");
    EXPECT_EQ(live_notes(chain[1], "We will ship the beta on the first of May."), json::array());
    EXPECT_EQ(split(captured(chats().back()), ';').size(), 21u);
}

// Adds 25 rows to the fixture's session, odd ones by Dana and even ones by Lee. The filler brings
// each line with its speaker to more than 190 bytes, so the 25 rows exceed the 4,000 bytes of the
// transcript limit and the twenty rows of the title limit.
struct InsightRunTest : InsightCommandsTest {
    void SetUp() override {
        InsightCommandsTest::SetUp();
        if (HasFatalFailure()) return;
        for (int n = 1; n <= 25; ++n)
            add_row(sid, n, n % 2 ? "Dana" : "Lee",
                    fmt::format("row {} {}", n, std::string(180, n % 2 ? 'a' : 'b')), 10.0 * n, 10.0 * n + 8);
    }
    json insights(const std::string& session) { return call_json("get_local_insights", args({{"sessionId", session}})); }
    json run() { return call_json("generate_insights", args({{"sessionId", sid}})); }
    std::string title() {
        auto info = db::get_session_info(db(), sid);
        // A failed read, a missing session and a NULL title all give an empty string.
        return info && *info && (*info)->title ? *(*info)->title : std::string();
    }
};

TEST_F(InsightRunTest, TwoRunsTitleTheSessionAndAddTheirInsightsAndCommitments) {
    // Started without a title (Meet Now).
    exec("UPDATE sessions SET title = NULL WHERE id = ?1", {sid});
    attach_double();
    // The replies are used in the order of the requests: title, summary, action items, decisions.
    // The temperatures checked below follow that order.
    reply("\"Pricing Review\"");
    reply("  Acme wants a four-week pilot.  ");
    reply(R"([{"task":"Send the deck","assignee_name":"Dana","confidence":0.9}])");
    reply(R"([{"decision":"Pilot first","context":"budget"}])");
    EXPECT_EQ(run(), json(nullptr));
    EXPECT_EQ(title(), "Pricing Review");

    const auto sent = chats();
    ASSERT_EQ(sent.size(), 4u);
    const float temperatures[] = {0.3f, 0.3f, 0.2f, 0.2f};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sent[i]["max_tokens"], 1500);
        EXPECT_FLOAT_EQ(sent[i]["temperature"].get<float>(), temperatures[i]);
    }
    const std::string title_text = user_text(sent[0]);
    EXPECT_NE(title_text.find("Lee: row 20 "), std::string::npos);
    EXPECT_EQ(title_text.find("row 21 "), std::string::npos) << "the title reads the first twenty rows";
    const std::string transcript = user_text(sent[1]);
    // The two bounds belong together: the prompt must stay within 4,000 bytes yet come close to
    // it, so a cut that dropped far too much would fail as well. The transcript is cut at its end,
    // since it still starts with row 1.
    EXPECT_LE(transcript.size(), 4000u);
    EXPECT_GT(transcript.size(), 3800u);
    EXPECT_TRUE(transcript.starts_with("Dana: row 1 "));

    auto commitments = db::get_session_commitments(db(), sid, std::nullopt);
    ASSERT_TRUE(commitments);
    // The action item becomes a commitment as well as an insight. The decision is stored as an
    // insight and adds no commitment.
    ASSERT_EQ(commitments->size(), 1u);
    EXPECT_EQ((*commitments)[0]["description"], "Send the deck");
    EXPECT_EQ((*commitments)[0]["type"], "action_item");

    // The title is no default one now: the second run asks for none. A fenced array is kept as
    // an insight only.
    reply("Second summary.");
    reply("```json\n[{\"task\":\"Book the room\"}]\n```");
    reply("[]");
    EXPECT_EQ(run(), json(nullptr));
    // Four requests from the first run and three from the second, which has no title to ask for.
    EXPECT_EQ(chats().size(), 7u);
    EXPECT_EQ(title(), "Pricing Review");
    EXPECT_EQ(db::get_session_commitments(db(), sid, std::nullopt)->size(), 1u);

    const json rows = insights(sid);
    std::vector<std::string> types, contents;
    for (const auto& r : rows) {
        types.push_back(r["type"]);
        contents.push_back(r["content"]);
        EXPECT_EQ(r.size(), 4u);
        EXPECT_TRUE(r.contains("id") && r.contains("created_at"));
    }
    // A second run adds its three insights after those of the first and replaces nothing. Index 4
    // is thus the second run's action items, stored as the raw reply with its fence, while the
    // summary at index 0 was trimmed.
    EXPECT_EQ(types, (std::vector<std::string>{"summary", "action_items", "decisions", "summary", "action_items",
                                               "decisions"}));
    EXPECT_EQ(contents[0], "Acme wants a four-week pilot.");
    EXPECT_EQ(contents[4], "```json\n[{\"task\":\"Book the room\"}]\n```");
}

// The title a user or a prep gave is kept whatever the model says, and is not even asked for; a
// default title takes the first line of the reply, cut at a word.
TEST_F(InsightRunTest, OnlyADefaultTitleIsReplaced) {
    attach_double();
    // Three replies are enough, because the session already has the title "Acme renewal" and the
    // title request is skipped.
    for (const char* r : {"A summary.", "[]", "[]"}) reply(r);
    EXPECT_EQ(run(), json(nullptr));
    EXPECT_EQ(title(), "Acme renewal");
    ASSERT_EQ(chats().size(), 3u);
    // The system text identifies a title request; the transcript passed in does not matter for
    // this comparison.
    for (const auto& chat : chats()) EXPECT_NE(system_text(chat), meeting::prompts::meeting_title("").system);

    exec("UPDATE sessions SET title = 'New Meeting' WHERE id = ?1", {sid});
    // The heading marks, the bold "Title:" label and the quotes are stripped, and the text after
    // the first line is ignored. What is kept is 79 characters long; the next word, "for", would
    // make it 83, so the cut falls before it.
    reply("## **Title:** \"Acme renewal: pilot scope, pricing tiers and the legal review of the data terms for Q3\"\n\n"
          "Some reasoning the model added.");
    for (const char* r : {"A summary.", "[]", "[]"}) reply(r);
    EXPECT_EQ(run(), json(nullptr));
    EXPECT_EQ(title(), "Acme renewal: pilot scope, pricing tiers and the legal review of the data terms");

    // A title the user types while the model words one stays: the default was checked before
    // the model was asked, and is checked again as the title is stored.
    exec("UPDATE sessions SET title = NULL WHERE id = ?1", {sid});
    bool typed = false;
    srv->set_responder([&](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
        // The exchange makes this happen on the first request alone, which is the one for the
        // title. Returning nullopt hands the request on to the queued replies, so the model still
        // offers "Pricing Review" after the user's title is stored.
        if (!std::exchange(typed, true)) exec("UPDATE sessions SET title = 'Dana and the pilot' WHERE id = ?1", {sid});
        return std::nullopt;
    });
    for (const char* r : {"\"Pricing Review\"", "A summary.", "[]", "[]"}) reply(r);
    EXPECT_EQ(run(), json(nullptr));
    // Without this check the test could pass without the responder having run.
    EXPECT_TRUE(typed);
    EXPECT_EQ(title(), "Dana and the pilot");
}

TEST_F(InsightRunTest, GatesAndErrors) {
    // Held back: nothing asked, nothing written, not even a server looked for.
    lanes::USER_PRIORITY_UNTIL_MS = lanes::now_ms() + 60000;
    // The hold is tested before a server is looked for. It is a quiet skip that answers null,
    // whereas a missing server, tried next, is an error.
    EXPECT_EQ(run(), json(nullptr));
    EXPECT_TRUE(logs.contains("[insights] Skipping — user_priority_active"));
    EXPECT_EQ(server_searches, 0);
    lanes::USER_PRIORITY_UNTIL_MS = 0;

    auto r = call("generate_insights", args({{"sessionId", sid}}));
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body, "No AI server found");

    attach_double();
    const std::string empty = new_uuid_v4();
    // A session without rows ends the run before the model is asked: the answer is null and no
    // insight is stored.
    ASSERT_TRUE(db::create_session(db(), empty, "Nothing said"));
    EXPECT_EQ(call_json("generate_insights", args({{"sessionId", empty}})), json(nullptr));
    EXPECT_TRUE(chats().empty());
    EXPECT_EQ(insights(empty), json::array());
    // The held-back run and the one without a server left nothing behind for this session either.
    EXPECT_EQ(insights(sid), json::array());

    // Makes the transcript read fail. It comes last because nothing after it could read rows
    // again.
    exec("DROP TABLE segments");
    r = call("generate_insights", args({{"sessionId", sid}}));
    EXPECT_NE(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("Failed to load transcript: ")) << r.body;
}

TEST_F(InsightRunTest, AnotherAccountsInsightsAreNotShown) {
    foreign_session("their-session");
    // Written straight to the store, so the insight does exist and the empty list comes from the
    // account check. The page gets no error that would hint at it.
    ASSERT_TRUE(db::insert_insight(db(), "i-theirs", "their-session", "summary", "Their meeting"));
    EXPECT_EQ(insights("their-session"), json::array());
}

}  // namespace
}  // namespace qv::commands
