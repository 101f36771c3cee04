// Meeting knowledge extraction through the real bridge, on a real listener.db, against the
// scripted model-server double: what is stored from each kind of item, the people found by name,
// the relationships and the domain rebuild afterwards, and every early stop.
#include <future>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "db/knowledge.h"
#include "db/people.h"
#include "live_meeting_fixture.h"
#include "llm/llm_priority.h"
#include "memory/domains.h"
#include "memory/fact_store.h"

namespace qv::commands {
namespace {

using nlohmann::json;
namespace lanes = llm::llm_priority;

// Runs the knowledge command over a two-row meeting and checks both sides of it: the requests the
// model server received and the rows left in the database. Replies are queued before the call and
// used in the order of the requests, knowledge first, then people, then relationships, so a test
// that queues them otherwise feeds a step the wrong text. The helpers compare whole JSON values,
// which makes an extra or missing field fail as well. The user priority deadline is process-wide
// state, and two tests set it to block the work before or during a run.
struct KnowledgeTest : test::LiveMeetingTest {
    void SetUp() override {
        LiveMeetingTest::SetUp();
        if (HasFatalFailure()) return;
        add_row(sid, 1, "Dana", "We go with the vendor team for the platform.", 0.0, 4.0);
        add_row(sid, 2, "Lee", "Budget is 200K for Q3.", 4.5, 8.0);
    }
    json extract() { return call_json("extract_meeting_knowledge_now", args({{"sessionId", sid}})); }
    // Arguments follow the order decisions, facts, numbers, commitments, people. The result is the
    // full answer, so a comparison with it checks the status and the session id along with the
    // counts.
    json done(int d, int f, int n, int c, int p) const {
        return {{"status", "complete"},
                {"session_id", sid},
                {"extracted", {{"decisions", d}, {"facts", f}, {"numbers", n}, {"commitments", c}, {"people", p}}}};
    }
    // Every row as an array of its `columns` values, as text or null.
    std::vector<json> rows(std::string_view sql, int columns = 1) {
        std::vector<json> out;
        auto r = db().query(sql, {}, [columns](const db::Statement& st) {
            json row = json::array();
            // A null column stays a JSON null and is distinct from empty text, which lets a check
            // tell a role that was not stored from one stored as "".
            for (int i = 0; i < columns; ++i) row.push_back(st.is_null(i) ? json() : json(st.text(i)));
            return row;
        });
        // A failed query is recorded as a test failure before the empty vector goes back, so a
        // check for no rows cannot pass on a broken statement.
        EXPECT_TRUE(r) << r.error().describe();
        if (r) out = std::move(*r);
        return out;
    }
};

// Flawed items sit among good ones. The 7 among the people is dropped, giving "Dana, Lee"; the
// decision with empty content and the commitment without a description are neither stored nor
// counted, so two of each give one.
constexpr const char* kKnowledge = R"({
  "decisions": [{"content": "Go with the vendor team", "people": ["Dana", 7, "Lee"], "source_quote": "We go with"},
                {"content": "", "entity": "ignored"}],
  "facts": [{"content": "Platform runs on the new stack", "entity": "Platform Team", "confidence": 0.9}],
  "numbers": [{"content": "$200K Q3 budget", "source_quote": "Budget is 200K"}],
  "commitments": [{"description": "Send the contract"}, {"owner": "Lee"}]
})";
// Three entries give two people: the blank name is skipped, and Lee Park's empty role is stored as
// null.
constexpr const char* kPeople =
    R"({"people": [{"name": "Dana Reyes", "role": "CTO", "organization": "Acme", "stance": "for"},
                   {"name": "Lee Park", "role": ""}, {"name": "  "}]})";

TEST_F(KnowledgeTest, EachKindOfItemIsStoredWithItsFactAndTheReportCountsThem) {
    attach_double();
    // Two earlier facts of the platform team: the new one makes its domain worth building.
    memory::LocalFactStore facts(db());
    // The reply calls this entity "Platform Team", which is stored as platform_team, so its fact
    // joins these two and the entity ends with three.
    ASSERT_TRUE(facts.upsert("platform_team", "owner", "Dana", false, "user", std::nullopt));
    ASSERT_TRUE(facts.upsert("platform_team", "size", "12 engineers", false, "user", std::nullopt));
    reply(kKnowledge);
    reply(kPeople);
    // Of the three lines one becomes a relationship: first word, second word, then the rest joined
    // as platform_team. The line of two words and the word none add no row.
    reply("vendor_team partner platform team\nalpha beta\nnone\n");
    srv->set_fallback({.body = test::chat_reply("The platform team runs the new stack.")});

    EXPECT_EQ(extract(), done(1, 1, 1, 1, 2)) << join(logs.lines(), "\n");
    EXPECT_TRUE(logs.contains(fmt::format(
        "[knowledge] Extracted from session {}: 1 decisions, 1 facts, 1 numbers, 1 commitments, 2 people", sid.substr(0, 8))));

    EXPECT_EQ(rows("SELECT type, content, entity, people, source_quote FROM knowledge ORDER BY type", 5),
              (std::vector<json>{{"decision", "Go with the vendor team", nullptr, "Dana, Lee", "We go with"},
                                 {"fact", "Platform runs on the new stack", "Platform Team", nullptr, nullptr},
                                 {"number", "$200K Q3 budget", nullptr, nullptr, "Budget is 200K"}}));
    // Decisions and numbers are written locked, under the fixed entities meeting and metric. The
    // fact keeps its own entity and the commitment, having no owner, goes under unknown, both
    // unlocked. The filter on source leaves out the two facts the test stored itself.
    EXPECT_EQ(rows("SELECT entity, attribute, value, CAST(locked AS TEXT), source FROM facts "
                   "WHERE source = 'knowledge_extraction' ORDER BY entity", 5),
              (std::vector<json>{{"meeting", "decision", "Go with the vendor team", "1", "knowledge_extraction"},
                                 {"metric", "number", "$200K Q3 budget", "1", "knowledge_extraction"},
                                 {"platform_team", "fact", "Platform runs on the new stack", "0", "knowledge_extraction"},
                                 {"unknown", "commitment", "Send the contract", "0", "knowledge_extraction"}}));
    EXPECT_EQ(rows("SELECT type, owner, description, assignee, deadline FROM commitments", 5),
              (std::vector<json>{{"action_item", "Unknown", "Send the contract", nullptr, nullptr}}));
    EXPECT_EQ(rows("SELECT name, role, organization FROM people ORDER BY name", 3),
              (std::vector<json>{{"Dana Reyes", "CTO", "Acme"}, {"Lee Park", nullptr, nullptr}}));
    EXPECT_EQ(rows("SELECT entity_a, relationship_type, entity_b, source_session_id FROM entity_relationships", 4),
              (std::vector<json>{{"vendor_team", "partner", "platform_team", sid}}));
    EXPECT_TRUE(logs.contains("[knowledge] Extracted 1 relationships"));
    EXPECT_TRUE(logs.contains("[knowledge] Rebuilt 1 stale domains after extraction")) << join(logs.lines(), "\n");

    const auto sent = chats();
    // Fatal, because the lines below index three requests. It asks for at least three, since the
    // domain rebuild may send its own.
    ASSERT_GE(sent.size(), 3u);
    // The length pins the system prompt: an edit that adds or removes a byte fails here and needs
    // a new number.
    EXPECT_EQ(system_text(sent[0]).size(), 1174u);
    // The summary section is empty although the fact store already held two facts, so those are
    // not what it lists.
    EXPECT_EQ(user_text(sent[0]),
              "=== Existing Knowledge Summary ===\n\n\n=== Transcript ===\n"
              "Dana: We go with the vendor team for the platform.\nLee: Budget is 200K for Q3.");
    EXPECT_EQ(sent[0]["max_tokens"], 2500);
    EXPECT_EQ(sent[0]["response_format"]["type"], "json_schema") << sent[0].dump();
    EXPECT_EQ(sent[1]["max_tokens"], 500);
    EXPECT_TRUE(sent[1].contains("response_format"));
    EXPECT_EQ(user_text(sent[1]), "Dana: We go with the vendor team for the platform.\nLee: Budget is 200K for Q3.");
    EXPECT_EQ(system_text(sent[2]).size(), 276u);
    // A find result of 0 means the message starts with this text. The entities are those of the
    // facts now stored, sorted and separated by commas.
    EXPECT_EQ(user_text(sent[2]).find("Entities: meeting, metric, platform_team, unknown\n\nText:\nDana: "), 0u)
        << user_text(sent[2]);
    EXPECT_FALSE(sent[2].contains("response_format"));
}

TEST_F(KnowledgeTest, ASecondRunFindsThePeopleOfTheFirstAndCountsTheMeetingOnce) {
    attach_double();
    for (int run = 0; run < 2; ++run) {
        // An empty object is a valid reply with no items, so the run goes on to the people and
        // leaves no entity to ask relationships about.
        reply("{}");
        reply(kPeople);
        EXPECT_EQ(extract(), done(0, 0, 0, 0, 2));
    }
    // Both runs cover the same session, so the second finds each person by name and leaves the
    // meeting count at 1 rather than 2.
    EXPECT_EQ(rows("SELECT name, role, CAST(meeting_count AS TEXT) FROM people ORDER BY name", 3),
              (std::vector<json>{{"Dana Reyes", "CTO", "1"}, {"Lee Park", nullptr, "1"}}));
    EXPECT_EQ(chats().size(), 4u) << "no entities: no relationship request";
}

TEST_F(KnowledgeTest, AFencedReplyStoresNothingAndThePeopleAreStillAsked) {
    attach_double();
    // The JSON inside the fence is the same that stores items in the first test; the fence alone
    // makes the parse fail. The failure counts as no items, so the status is still complete.
    reply(std::string("```json\n") + kKnowledge + "\n```");
    reply("not json either");
    EXPECT_EQ(extract(), done(0, 0, 0, 0, 0));
    const auto failed = logs.lines_starting("[llm] JSON parse failed (knowledge extraction): ");
    ASSERT_EQ(failed.size(), 1u) << join(logs.lines(), "\n");
    EXPECT_NE(failed[0].find(". Raw: ```json"), std::string::npos) << failed[0];
    EXPECT_EQ(logs.lines_starting("[llm] JSON parse failed (people extraction): ").size(), 1u);
    EXPECT_EQ(chats().size(), 2u);
    EXPECT_TRUE(rows("SELECT id FROM knowledge").empty());
}

TEST_F(KnowledgeTest, BlockedWorkAndEmptyTranscriptsStopBeforeAnyRequest) {
    attach_double();
    // A deadline one minute ahead blocks the work. It is cleared afterwards so that the next
    // answer comes from the empty transcript alone.
    lanes::USER_PRIORITY_UNTIL_MS = lanes::now_ms() + 60000;
    EXPECT_EQ(extract(), (json{{"status", "skipped"}, {"reason", "user_priority_active"}}));
    lanes::USER_PRIORITY_UNTIL_MS = 0;

    const std::string empty = new_uuid_v4();
    ASSERT_TRUE(db::create_session(db(), empty, "Nothing said"));
    EXPECT_EQ(call_json("extract_meeting_knowledge_now", args({{"sessionId", empty}})),
              (json{{"status", "empty"}, {"message", "No transcript segments found"}}));
    EXPECT_TRUE(chats().empty());
    EXPECT_TRUE(rows("SELECT id FROM knowledge").empty());
}

TEST_F(KnowledgeTest, WorkBlockedAfterStoringStillReportsButSkipsRelationshipsAndDomains) {
    attach_double();
    memory::LocalFactStore facts(db());
    // Together with the fact in the reply these would get platform_team rebuilt, as in the first
    // test, so the empty domain_index at the end comes from the block and not from a lack of
    // facts.
    ASSERT_TRUE(facts.upsert("platform_team", "owner", "Dana", false, "user", std::nullopt));
    ASSERT_TRUE(facts.upsert("platform_team", "size", "12 engineers", false, "user", std::nullopt));
    // The user asks something while the knowledge reply is on its way.
    srv->push({.body = test::chat_reply(kKnowledge), .delay = std::chrono::seconds(2)});
    // The call needs its own thread because it waits for the delayed reply, and the deadline has
    // to be set in between. Waiting for the first recorded request matters: a deadline set before
    // the call began would end it as skipped, with nothing stored.
    auto call = std::async(std::launch::async, [this] { return extract(); });
    ASSERT_TRUE(test::wait_until([&] { return !chats().empty(); }));
    lanes::USER_PRIORITY_UNTIL_MS = lanes::now_ms() + 60000;

    EXPECT_EQ(call.get(), done(1, 1, 1, 1, 0)) << join(logs.lines(), "\n");
    EXPECT_EQ(chats().size(), 1u) << "the people request is refused in the lane; nothing else is asked";
    EXPECT_TRUE(rows("SELECT id FROM entity_relationships").empty());
    EXPECT_TRUE(rows("SELECT id FROM domain_index").empty());
}

TEST_F(KnowledgeTest, TheTranscriptSentIsItsFirst6000BytesCutOnACharacter) {
    attach_double();
    // Rows ending in a two-byte character; the one of row 60 lies across byte 6,000 of the whole.
    auto text = [](int i) { return std::string(i == 60 ? 44 : 95, 'a') + "é"; };
    // The two rows of SetUp and the newline between them take 78 bytes. Rows 3 to 59 add 57 times
    // 103 (newline, "Lee: ", 95 letters, two bytes), which makes 5,949. Row 60 adds 6 + 44 and
    // reaches 5,999, so its last character takes bytes 6,000 and 6,001.
    for (int i = 3; i <= 70; ++i) add_row(sid, i, "Lee", text(i), i * 10.0, i * 10.0 + 5);
    reply("{}");
    reply("{}");
    EXPECT_EQ(extract(), done(0, 0, 0, 0, 0));
    const auto sent = chats();
    ASSERT_EQ(sent.size(), 2u);
    // The second request holds the transcript alone, without the headers of the first, so its size
    // is that of the cut text.
    const std::string transcript = user_text(sent[1]);
    std::string whole = "Dana: We go with the vendor team for the platform.\nLee: Budget is 200K for Q3.";
    for (int i = 3; i <= 70; ++i) whole += "\nLee: " + text(i);
    EXPECT_EQ(transcript.size(), 5999u) << "cut before the character at 6,000";
    EXPECT_TRUE(whole.starts_with(transcript));
}

// The first rows of a meeting are read until their text passes the cut; a meeting whose first
// rows stop short of it (short lines, or a short meeting) is read whole. Either way the text
// sent is the start of the whole transcript.
TEST_F(KnowledgeTest, TheTranscriptSentIsTheSameWhateverRowsReachTheCut) {
    attach_double();
    struct Case {
        int rows;
        int line_bytes;
    };
    // A row takes line_bytes + 6 bytes with "Lee: " and its newline, less one newline in all. 300
    // rows of 16 give 4,799 and are sent whole; 400 of 26 give 10,399 and 600 of 46 give 27,599,
    // which are cut.
    for (const Case c : {Case{300, 10}, Case{400, 20}, Case{600, 40}}) {
        SCOPED_TRACE(fmt::format("{} rows of {} bytes", c.rows, c.line_bytes));
        const auto session = fmt::format("s-{}", c.rows);
        ASSERT_TRUE(db::create_session(db(), session, "m"));
        std::string whole;
        for (int i = 0; i < c.rows; ++i) {
            // Rows stored out of time order: the text follows start times.
            const int at = (i * 7) % c.rows;
            add_row(session, 1000 + i, "Lee", fmt::format("{:0{}}", at, c.line_bytes), at * 2.0, at * 2.0 + 1);
        }
        for (int at = 0; at < c.rows; ++at) whole += fmt::format("{}Lee: {:0{}}", at ? "\n" : "", at, c.line_bytes);
        reply("{}");
        reply("{}");
        // Requests of earlier cases stay in the list, so the new ones are counted from here: index
        // before is the knowledge request, before + 1 the people request.
        const auto before = chats().size();
        call_json("extract_meeting_knowledge_now", args({{"sessionId", session}}));
        const auto sent = chats();
        ASSERT_EQ(sent.size(), before + 2);
        EXPECT_EQ(user_text(sent[before + 1]), truncate_utf8(whole, 6000));
    }
}

}  // namespace
}  // namespace qv::commands
