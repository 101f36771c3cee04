// One notes chat turn on a real listener.db with the model-server double: which tools the model
// is offered, what it is shown, and how its choice becomes the reply.
#include "notes/chat_agent.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "meeting/grounding_fixture.h"
#include "notes/store.h"
#include "notes_fixture.h"
#include "support/outside_marks.h"

namespace qv::notes::chat_agent {
namespace {

using Json = nlohmann::json;

// A reply carrying `calls` and the message text `content`.
std::string calls_with_text(const std::vector<test::ScriptedCall>& calls, std::string_view content) {
    // The text is set on the parsed reply, so quotes in it are escaped by dump() and cannot break
    // the JSON.
    auto reply = Json::parse(test::tool_calls_reply(calls));
    reply["choices"][0]["message"]["content"] = content;
    return reply.dump();
}

// Keeps the order in which the tools were sent, so comparing the result checks the order too.
std::vector<std::string> tool_names(const Json& chat) {
    std::vector<std::string> out;
    for (const auto& t : chat["tools"]) out.push_back(t["function"]["name"]);
    return out;
}

// A test pushes the model's replies onto srv in the order the turn will ask for them, runs the
// turn, then looks at the reply or at the last chat request.
struct ChatAgentTest : ::testing::Test, test::NotesDb, test::ScriptedEngine {
    test::LogCapture logs{true};

    ChatAgentTest() {
        // The page starts without blocks. A test that wants a search request before the chat has
        // to add one.
        page("p1");
        settle_readiness();
    }
    Result<Json> turn(std::string_view question, std::optional<std::string> page_id) {
        return semantic::chat_notes_data(db, engine, question, page_id);
    }
    Json turn_ok(std::string_view question, std::optional<std::string> page_id) {
        auto r = turn(question, page_id);
        // Throws because a function that returns a value cannot use the ASSERT macros. GoogleTest
        // reports the exception as a failure of the test.
        if (!r) throw std::runtime_error(r.error().message());
        return *r;
    }
};

TEST_F(ChatAgentTest, TheToolsOfferedFollowTheOpenPageAndItsBlocks) {
    // The flags say whether a page is open and whether it has blocks: 2 tools without a page, 4
    // with an empty page, 5 once there is a block to edit. The edit tool comes last, hence index 4
    // below.
    EXPECT_EQ(tools_for_open_page(false, false).size(), 2u);
    EXPECT_EQ(tools_for_open_page(true, false).size(), 4u);
    EXPECT_EQ(tools_for_open_page(true, true).size(), 5u);
    EXPECT_EQ(tools_for_open_page(true, true)[4]["function"]["parameters"]["required"],
              (Json{"block_id", "instruction"}));

    // No page, an empty notebook: no search request, two tools.
    srv.push({.body = test::chat_reply("Hello.")});
    EXPECT_EQ(turn_ok("hi", std::nullopt), (Json{{"action", "answer"}, {"answer", "Hello."}}));
    // One request in total: a search that asked the model as well would have used up the reply
    // meant for the chat.
    ASSERT_EQ(chat_count(), 1u);
    auto chat = last_chat();
    EXPECT_EQ(tool_names(chat), (std::vector<std::string>{"answer_with_text", "ask_clarification"}));
    // Without tool_choice the model is free to answer in plain text, as the scripted "Hello."
    // does.
    EXPECT_FALSE(chat.contains("tool_choice"));
    EXPECT_EQ(chat["max_tokens"], 1800);
    EXPECT_EQ(chat["messages"][1]["content"],
              "User said:\nhi\n\nThe user is not on a specific page. Semantic notes from the diary:\n(none)");

    // A page without blocks: the two Qel tools join and the page reads "(empty)".
    srv.push({.body = test::chat_reply("Nothing here yet.")});
    // Only the request is of interest, so the reply is dropped. A failed turn would still throw.
    turn_ok("what is here?", std::string("p1"));
    chat = last_chat();
    EXPECT_EQ(tool_names(chat), (std::vector<std::string>{"answer_with_text", "ask_clarification", "reorganize_page",
                                                          "research_and_enrich_page"}));
    EXPECT_EQ(chat["messages"][1]["content"],
              "User said:\nwhat is here?\n\nOpen page blocks (these are the page content):\n(empty)\n\nSemantic "
              "notes from elsewhere in the diary:\n(none)");

    // With a block: the search asks first (declined), then the chat offers all five.
    auto b = store::add_note_block_data(db, "p1", "decision", "We renew with the current supplier");
    ASSERT_TRUE(b);
    srv.push({.body = test::chat_reply("No refinement.")});
    srv.push({.body = test::chat_reply("Yes.")});
    turn_ok("do we renew?", std::string("p1"));
    chat = last_chat();
    EXPECT_EQ(tool_names(chat).size(), 5u);
    // The page's text and the diary's reach the model marked as others' words.
    EXPECT_EQ(qv::test::shown_marks(chat["messages"][1]["content"]),
              fmt::format("User said:\ndo we renew?\n\nOpen page blocks (these are the page content):\n<outside "
                          "source=\"the open page's blocks\">\n[open:1 id={} kind=decision]\nWe renew with the current "
                          "supplier\n</outside>\n\nSemantic notes from elsewhere in the diary:\n<outside source=\"the "
                          "notes found in the diary\">\n[1] block / Plan / decision\nWe renew with the current "
                          "supplier\n</outside>",
                          b->id));
    // The explicit type turns the JSON value into a string. With auto it would stay a JSON value,
    // which has no starts_with.
    const std::string system = chat["messages"][0]["content"];
    EXPECT_TRUE(system.starts_with("You are the Notes assistant. The user is working on a notebook page"));
    EXPECT_TRUE(system.ends_with("Routing through reorganize_page is the only way the page actually changes."));
}

TEST_F(ChatAgentTest, TheFirstToolCallDecidesTheReply) {
    // Also the fallback prompt: when reorganize_page comes with a blank prompt, these words are
    // passed on as qel_prompt.
    const std::string_view q = "Tidy this up";
    const std::optional<std::string> p1 = "p1";
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> page;
        Json want;
    };
    // Reached in two ways: arguments that do not parse with no message text to use instead, and a
    // blank message without any call.
    const Json not_sure = {{"action", "answer"},
                           {"answer", "I'm not sure how to help with that — could you say more?"}};
    // Bad calls end in a reply, not an error. A value of the wrong type counts as blank, as
    // {"question":5} shows, and unparsable arguments or an unknown tool fall back to the message
    // text. Two cases call a tool that was not on offer in that turn, reorganize_page without a
    // page and propose_block_edit on a page without blocks, and both get a clarification.
    const Case cases[] = {
        {"reorganize_without_a_page", test::tool_call_reply("reorganize_page", R"({"prompt":"Tidy"})"), std::nullopt,
         {{"action", "clarification"},
          {"answer", "Open the page you want me to work on first, then send the request again."}}},
        {"reorganize_with_an_empty_prompt", test::tool_call_reply("reorganize_page", R"({"prompt":"  "})"), p1,
         {{"action", "qel_work_requested"},
          {"answer", "Drafting a reorganization proposal — you'll see it appear on the page in a few seconds."},
          {"qel_page_id", "p1"},
          {"qel_prompt", q},
          {"qel_source_policy", "local_first"}}},
        {"research", test::tool_call_reply("research_and_enrich_page", R"({"goal":" Add recent pricing news "})"), p1,
         {{"action", "qel_work_requested"},
          {"answer",
           "Kicking off research and drafting a proposal — you'll see it appear on the page in a few seconds."},
          {"qel_page_id", "p1"},
          {"qel_prompt", "Add recent pricing news"},
          {"qel_source_policy", "research_ok"}}},
        {"two_calls_first_acts",
         test::tool_calls_reply({{"ask_clarification", R"({"question":"Which part?"})"},
                                 {"reorganize_page", R"({"prompt":"Tidy"})"}}),
         p1, {{"action", "clarification"}, {"answer", "Which part?"}}},
        {"blank_question", test::tool_call_reply("ask_clarification", R"({"question":5})"), p1,
         {{"action", "clarification"}, {"answer", "Could you say a bit more about what you'd like me to do?"}}},
        {"arguments_not_json_use_the_text", calls_with_text({{"answer_with_text", "not json"}}, " From the text. "), p1,
         {{"action", "answer"}, {"answer", "From the text."}}},
        {"arguments_not_json_no_text", test::tool_call_reply("answer_with_text", "{text:"), p1, not_sure},
        {"no_call_blank_text", test::chat_reply("   "), p1, not_sure},
        {"unknown_tool", calls_with_text({{"delete_everything", "{}"}}, "Plain words."), p1,
         {{"action", "answer"}, {"answer", "Plain words."}}},
        {"edit_without_a_block", test::tool_call_reply("propose_block_edit", R"({"block_id":" ","instruction":"x"})"),
         p1,
         {{"action", "clarification"}, {"answer", "Which block did you want to change? Click it on the page first."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One reply per case is enough, because p1 has no blocks and so no search request comes
        // before the chat.
        srv.push({.body = c.reply});
        auto got = turn_ok(q, c.page);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(got.dump(), c.want.dump());   // keys in byte order, absent ones left out
    }
    // Counts cannot be negative, so a sum of 0 means that all three tables are empty. A
    // qel_work_requested reply only asks for the work; the turn itself writes none of it.
    EXPECT_EQ(count("note_ai_blocks") + count("note_proposals") + count("note_activity"), 0);
}

TEST_F(ChatAgentTest, ABlockEditIsFiledAsAProposal) {
    auto b = store::add_note_block_data(db, "p1", "text", "We renew with the current supplier");
    ASSERT_TRUE(b);
    srv.push({.body = test::chat_reply("No refinement.")});   // the search
    // The id is padded with blanks, yet the block is found. The instruction is left out on
    // purpose, which leads to the fallback checked below.
    srv.push({.body = test::tool_call_reply("propose_block_edit", Json{{"block_id", " " + b->id + " "}}.dump())});
    // Choosing the edit tool starts one more model request, and this is its answer: the
    // replacement block as JSON.
    srv.push({.body = test::chat_reply(
                  R"({"title":"Make it an action","content":"Ann signs the one-year renewal with the current )"
                  R"(supplier by Friday after legal review.","kind":"action","topics":["renewal"],)"
                  R"("rationale":"Names the owner and the date."})")});
    auto reply = turn_ok("Make it an action for Ann", std::string("p1"));
    // The id is made during the turn, so it is read back from the table, which holds just this one
    // proposal.
    const auto id = text("SELECT id FROM note_proposals");
    EXPECT_EQ(reply, (Json{{"action", "block_edit_proposed"},
                           {"answer", "I drafted a suggested change for that note. Review it on the page before "
                                      "applying."},
                           {"block_proposal_id", id}}));
    // The instruction falls back to the user's words.
    const std::string edit_prompt = last_chat()["messages"].back()["content"];
    // The last request is the edit's, not the chat's. The line break in the pattern shows that
    // nothing was added after the user's words.
    EXPECT_NE(edit_prompt.find("Instruction: Make it an action for Ann\n"), std::string::npos);

    srv.push({.body = test::chat_reply("No refinement.")});
    // A blank id gets a clarification, but an id that matches no block ends the turn with an
    // error.
    srv.push({.body = test::tool_call_reply("propose_block_edit", R"({"block_id":"gone","instruction":"x"})")});
    auto missing = turn("Change it", std::string("p1"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "note block not found");
}

TEST_F(ChatAgentTest, FailuresOfTheTurn) {
    // No reply is scripted, since an engine that is not ready refuses the turn.
    llm::SharedLlmEngine no_server;
    auto r = semantic::chat_notes_data(db, no_server, "hi", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Local AI is not ready.");

    // With no page and an empty notebook the chat is the first request, so it is the one that gets
    // the 500. The server's own message has to survive in the returned error.
    srv.push({.status = 500, .body = R"({"error":{"message":"busy"}})"});
    r = turn("hi", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("busy"), std::string::npos) << r.error().message();
}

TEST_F(ChatAgentTest, OpenBlocksStopWhereTheWindowEnds) {
    std::vector<NoteBlock> blocks(5);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        blocks[i].id = fmt::format("b{}", i);
        blocks[i].kind = "text";
        blocks[i].content = std::string(2000, 'x');
    }
    const auto all = render_open_blocks(blocks, 1'000'000);
    // Each block of 2000 characters shrinks to 1403, and its header line with the line break takes
    // 25. Five blocks of 1428 plus four separators of 2 characters make 7148.
    EXPECT_EQ(all.size(), 5 * (std::string("[open:1 id=b0 kind=text]\n").size() + 1403) + 4 * 2);
    // Two blocks take 2 * 1428 + 2 = 2858 characters and a third would bring the text to 4288,
    // over the 3000 allowed. It is left out whole, even though its header alone would still fit.
    const auto some = render_open_blocks(blocks, 3000);
    EXPECT_LE(some.size(), 3000u);
    // A smaller window only drops text from the end. It does not renumber the blocks that stay or
    // cut them differently.
    EXPECT_EQ(some, all.substr(0, some.size()));
    EXPECT_NE(some.find("[open:2 id=b1"), std::string::npos);
    EXPECT_EQ(some.find("[open:3 id=b2"), std::string::npos);
}

}  // namespace
}  // namespace qv::notes::chat_agent
