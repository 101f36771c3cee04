// The notes commands that ask the local model through their operation, through the real bridge
// and dispatcher on a real listener.db: none of them waits for the model, two of them work
// without it, and an edit they file is applied by the proposal commands.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "db/highlights.h"
#include "db/notes.h"
#include "db/sessions.h"
#include "llm/llm_priority.h"
#include "llm/scripted_engine.h"
#include "meeting/grounding_fixture.h"
#include "support/fake_llm_server.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// By default these tests run without a model. A test that needs one calls attach() with its own
// server double before it queues replies.
struct NotesModelCommandTest : test::CommandTest {
    void SetUp() override {
        test::CommandTest::SetUp();
        // A command that waited for the model would fail with "No AI server found".
        host().find_server = [] { return std::optional<std::filesystem::path>{}; };
    }
    std::string page() { return call_json("create_note_page", R"({"title":"Plan"})")["id"]; }
    // A failed query or an empty result reads as "NULL", so the comparison fails with a visible
    // value.
    std::string text(std::string_view sql) {
        auto v = state->db.query_one(sql, {}, [](const db::Statement& row) { return row.get<std::string>(0); });
        return v && *v ? **v : "NULL";
    }
    // Attaches the model-server double to the application's engine, its readiness settled.
    void attach(test::FakeLlmServer& srv) {
        // The order matters: what the server needs to answer is set up before the readiness
        // question is asked, and that question comes last. The replies a test pushes afterwards
        // are then left for the command under test.
        srv.answer_probes();
        host().engine.install(llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
        srv.push(test::props_reply(8192));
        ASSERT_TRUE(host().engine.is_ready());
    }
};

TEST_F(NotesModelCommandTest, WithTheModelDownBlocksAndIngestionStillWorkAndEditsAreRefused) {
    const auto id = page();
    auto added = call("add_smart_note_block",
                      json{{"pageId", id}, {"content", "Call the supplier about the revised quote"}}.dump());
    // The raw text is compared because parsing into json sorts the keys. In the parsed object
    // "ai_context" would come before "id", and the order of the record would be lost. The six
    // characters are the opening brace, the quoted key and the colon.
    EXPECT_EQ(added.body.substr(0, 6), R"({"id":)");   // the record's own field order
    auto block = json::parse(added.body);
    EXPECT_EQ(block["kind"], "text");
    // The extra parentheses keep the preprocessor from splitting the braces at their commas into
    // further macro arguments. Without a model the block falls back to kind "text" and an empty
    // list of topics.
    EXPECT_EQ(block["semantic"], (json{{"topics", json::array()}}));
    EXPECT_EQ(block["ai_context"]["ai_rationale"], "Added from free text.");

    // Adding a block has a fallback, but an edit has to be written by the model, so this command
    // is refused at once.
    auto edit = call("propose_note_block_edit", json{{"blockId", block["id"]}, {"instruction", "Shorter"}}.dump());
    EXPECT_NE(edit.status, 200);
    EXPECT_EQ(edit.body, "Local AI is not ready.");

    // One note and one insight are stored, and each should yield one proposal, which gives the 2
    // in "created".
    ASSERT_TRUE(db::create_session(state->db, "s1", "Weekly sync"));
    ASSERT_TRUE(db::add_note(state->db, "n1", "s1", "Ann sends the revised quote by Friday", 3.0, 1, "[]"));
    ASSERT_TRUE(db::insert_insight(state->db, "i1", "s1", "decision", "Support keeps the weekend rota until March"));
    auto summary = call_json("run_notes_ingest_for_meeting", R"({"sessionId":"s1"})");
    EXPECT_EQ(summary["created"], 2);
    EXPECT_EQ(summary["meeting_title"], "Weekly sync");
    EXPECT_EQ(summary["target_page_id"], text("SELECT id FROM note_pages WHERE title = 'Notes Inbox'"));
    // The inner query orders the rows by insertion before group_concat joins them. The note comes
    // first as "text:0.55", then the insight, which keeps its own kind as "decision:0.55".
    EXPECT_EQ(text("SELECT group_concat(json_extract(block_payload_json, '$.kind') || ':' || confidence, ' ') FROM "
                   "(SELECT * FROM note_proposals ORDER BY rowid)"),
              "text:0.55 decision:0.55");
    EXPECT_TRUE(statuses().empty());   // no server was started or looked for
}

TEST_F(NotesModelCommandTest, ArgumentsAreDecodedBeforeAnythingRuns) {
    // The page is valid and only the content is missing, so the error can come from nothing but
    // the decoding.
    auto r = call("add_smart_note_block", json{{"pageId", page()}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              "invalid args `content` for command `add_smart_note_block`: command add_smart_note_block missing "
              "required key content");
    r = call("run_notes_ingest_for_meeting", R"({"sessionId":5})");
    EXPECT_EQ(r.body,
              "invalid args `sessionId` for command `run_notes_ingest_for_meeting`: invalid type: integer, expected a "
              "string");
    // Adding a block works without a model, so an empty table shows that the command stopped at
    // its arguments.
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM note_blocks"), "0");
}

TEST_F(NotesModelCommandTest, AnEditFiledWithTheModelIsAppliedWhenAccepted) {
    test::FakeLlmServer srv;
    attach(srv);
    const auto id = page();
    // The reply is queued before the command that will use it. Its kind and topics must end up on
    // the block; the content alone names neither.
    srv.push({.body = test::tool_call_reply("classify_note", R"({"kind":"decision","topics":["renewal"]})")});
    auto block = call_json("add_smart_note_block",
                           json{{"pageId", id}, {"content", "We renew with the current supplier for one year"}}.dump());
    EXPECT_EQ(block["kind"], "decision");
    EXPECT_EQ(block["semantic"], (json{{"topics", {"renewal"}}}));

    // For the edit the model answers with a chat message whose text is itself JSON. Its content,
    // kind and topics become the proposed block.
    srv.push({.body = test::chat_reply(
                  R"({"title":"Make it an action","content":"Ann signs the one-year renewal with the current )"
                  R"(supplier by Friday after legal review.","kind":"action","topics":["renewal","legal"],)"
                  R"("rationale":"Names the owner and the date."})")});
    auto filed = call_json("propose_note_block_edit",
                           json{{"blockId", block["id"]}, {"instruction", "Make it an action for Ann"}}.dump());
    // The id is needed to accept the proposal, so the test stops here if the command answered
    // without one.
    ASSERT_TRUE(filed.contains("proposal_id"));
    // Filing the proposal must leave the page alone: the block still has its old content until the
    // proposal is accepted.
    EXPECT_EQ(call_json("get_note_page", json{{"pageId", id}}.dump())["blocks"][0]["content"],
              "We renew with the current supplier for one year");

    auto accepted = call_json("accept_note_proposal", json{{"proposalId", filed["proposal_id"]}}.dump());
    EXPECT_EQ(accepted["status"], "accepted");
    auto after = call_json("get_note_page", json{{"pageId", id}}.dump())["blocks"];
    // The edit replaces the block in place. There is still one block, now at version 2, and not a
    // second one beside the first.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["content"], "Ann signs the one-year renewal with the current supplier by Friday after legal review.");
    // Two strings in inner braces make a JSON array. They would be read as an object only if each
    // element were itself a pair starting with a string.
    EXPECT_EQ(after[0]["semantic"], (json{{"topics", {"renewal", "legal"}}}));
    EXPECT_EQ(after[0]["ai_context"]["origin"], "note_block_ai_edit");
    EXPECT_EQ(after[0]["version"], 2);
}

}  // namespace
}  // namespace qv::commands

namespace qv::commands {
namespace {

// Builds on the fixture above, so these tests also start with no server to be found and use
// attach() when they need the model.
struct NotesSearchCommandTest : NotesModelCommandTest {
    // `n` blocks on a new page.
    std::string blocks(int n) {
        const auto id = page();
        // The numbering starts at 0, so a page with one block contains "Finding number 0", the
        // text that the composer's suggestion refers to later.
        for (int i = 0; i < n; ++i)
            call_json("add_note_block",
                      json{{"pageId", id}, {"kind", "text"}, {"content", fmt::format("Finding number {}", i)}}.dump());
        return id;
    }
};

TEST_F(NotesSearchCommandTest, TheLimitIsTenWhenNoneIsGivenAndMustBeACount) {
    // Twelve matching blocks are more than the default limit, so ten results come from the limit
    // and not from a lack of blocks.
    blocks(12);
    test::FakeLlmServer srv;
    attach(srv);
    // An omitted limit and an explicit null must behave alike.
    for (const char* args : {R"({"query":"finding"})", R"({"query":"finding","limit":null})"}) {
        SCOPED_TRACE(args);
        // Each search gets one chat reply, and this one contains no usable ranking. The results
        // therefore keep the embedding order, as the reason on the first one says.
        srv.push({.body = test::chat_reply("The order is fine.")});
        auto results = call_json("search_notes_semantic", args);
        ASSERT_TRUE(results.is_array());
        EXPECT_EQ(results.size(), 10u);
        EXPECT_EQ(results[0]["reason"], "Ranked by embedding similarity.");
        EXPECT_EQ(results[0].begin().key(), "id");   // the record's own field order
    }
    // Counted after the valid searches. If the number is unchanged after the bad limits, they were
    // refused before the model was asked anything.
    const std::size_t asked = srv.request_count();
    for (const char* limit : {"-1", "2.5"}) {
        // Doubled braces stand for single ones in a fmt string, so the first round sends
        // {"query":"finding","limit":-1}. Only the common start of the message is compared, as the
        // two limits are wrong in different ways: one is negative, the other a fraction.
        auto r = call("search_notes_semantic", fmt::format(R"({{"query":"finding","limit":{}}})", limit));
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(r.body.starts_with("invalid args `limit` for command `search_notes_semantic`: invalid "))
            << r.body;
    }
    EXPECT_EQ(srv.request_count(), asked);
}

TEST_F(NotesSearchCommandTest, SearchAndComposerRefuseAtOnceWithoutAModelAndTheChatWaitsForOne) {
    const auto id = blocks(1);
    auto r = call("search_notes_semantic", R"({"query":"finding","limit":3})");
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body, "Local AI is not ready; semantic Notes retrieval cannot run.");
    r = call("suggest_note_composer", json{{"pageId", id}}.dump());
    EXPECT_EQ(r.body, "Local AI is not ready; Notes suggestions cannot run.");
    // Even without a page the refusal is about the model, so the page may be left out and the
    // model is checked first.
    r = call("suggest_note_composer", "{}");
    EXPECT_EQ(r.body, "Local AI is not ready; Notes suggestions cannot run.");
    EXPECT_TRUE(statuses().empty());   // no server was started or looked for

    // The chat goes on to look for a server, and the empty find_server from SetUp ends that
    // search. This message, unlike the refusals above, shows that it tried.
    r = call("chat_notes", json{{"question", "What did we decide?"}, {"pageId", id}}.dump());
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body, "No AI server found");
}

TEST_F(NotesSearchCommandTest, AChatTurnAndComposerChipsThroughTheBridge) {
    const auto id = blocks(1);
    test::FakeLlmServer srv;
    attach(srv);
    srv.push({.body = test::chat_reply("Fine as it is.")});
    // The prompt in this tool call is what must come back as qel_prompt in the chat's answer.
    srv.push({.body = test::tool_call_reply("reorganize_page", R"({"prompt":"Group the findings"})")});
    // A Qel pass that just ended leaves the user's hold on the model: the chat is the user's too.
    llm::llm_priority::raise_user_priority("qel");
    auto reply = call_json("chat_notes", json{{"question", "Clean this up"}, {"pageId", id}}.dump());
    // The hold is cleared again so that the composer request further down does not run under it.
    llm::llm_priority::USER_PRIORITY_UNTIL_MS.store(0);
    EXPECT_EQ(reply, (json{{"action", "qel_work_requested"},
                           {"answer", "Drafting a reorganization proposal — you'll see it appear on the page in a few "
                                      "seconds."},
                           {"qel_page_id", id},
                           {"qel_prompt", "Group the findings"},
                           {"qel_source_policy", "local_first"}}));
    // The chat turn only hands the work over in its answer; it writes no AI block to the database
    // itself.
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM note_ai_blocks"), "0");

    srv.push({.body = test::tool_call_reply(
                  "suggest_note_additions",
                  R"({"suggestions":[{"title":"Owner","content":"Ann owns finding number 0","kind":"action"}]})")});
    // The model's suggestion has no id, rationale or source proposal. The answer fills them in
    // with a numbered id, an empty string and null.
    auto chips = call_json("suggest_note_composer", json{{"pageId", id}}.dump());
    EXPECT_EQ(chips, json::parse(R"([{"id":"suggestion-0","title":"Owner","content":"Ann owns finding number 0",)"
                                 R"("kind":"action","rationale":"","source_proposal_id":null}])"));
}

TEST_F(NotesSearchCommandTest, LensesNeedALensAndReadAnyOtherWordAsTopics) {
    const auto id = page();
    call_json("add_note_block",
              json{{"pageId", id},
                   {"kind", "text"},
                   {"content", "Legal approved the new pricing for the enterprise plan starting in March."}}
                  .dump());
    // There is no WHERE clause because the page's single block is the only one in this database.
    // Its topics are written directly, so the lens has something to group by without a model.
    ASSERT_TRUE(state->db.execute(R"(UPDATE note_blocks SET semantic_json = '{"topics":["Enterprise pricing"]}')"));
    auto r = call("get_note_lenses", json{{"pageId", id}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "invalid args `lens` for command `get_note_lenses`: command get_note_lenses missing required key "
                      "lens");
    // Takes the list by value and removes the ids from that copy, so that the remaining fields can
    // be compared between calls.
    auto strip = [](json items) {
        for (auto& item : items) item.erase("id");   // fallback ids are new on every call
        return items;
    };
    auto topics = strip(call_json("get_note_lenses", json{{"pageId", id}, {"lens", "topics"}}.dump()));
    auto people = strip(call_json("get_note_lenses", json{{"pageId", id}, {"lens", "people"}}.dump()));
    auto filtered = strip(call_json(
        "get_note_lenses", json{{"pageId", id}, {"lens", "people"}, {"filters", {{"status", "done"}}}}.dump()));
    // Without this check the two comparisons below would also pass if every call returned an empty
    // list.
    EXPECT_FALSE(topics.empty());
    EXPECT_EQ(people, topics);
    // The filter asks for "done", yet the result equals the unfiltered one, so the filters do not
    // narrow this lens.
    EXPECT_EQ(filtered, topics);
}

}  // namespace
}  // namespace qv::commands
