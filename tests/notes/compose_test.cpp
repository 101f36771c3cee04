// Smart blocks and block edit proposals on a real listener.db, with the model-server double
// standing in for the local model.
#include "notes/compose.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json_parse.h"
#include "meeting/grounding_fixture.h"
#include "notes/proposal_quality.h"
#include "notes/store.h"
#include "notes_fixture.h"

namespace qv::notes::compose {
namespace {

using Json = nlohmann::json;

// Far older than any test run, so a write that sets updated_at shows up as a difference, and a row
// nobody touched still holds this value.
constexpr std::string_view kOld = "2000-01-01 00:00:00";
constexpr std::string_view kPlaceholderRationale =
    "Stored as plain text because the note looks like a template or placeholder.";

// The arguments of a tool call travel as a string that holds JSON, not as a nested object, hence
// the dump().
std::string classified(const Json& arguments) { return test::tool_call_reply("classify_note", arguments.dump()); }

// Smart block tests choose the engine for each call: the scripted one, one that is never ready, or
// none at all. The last two need no scripted reply.
struct ComposeTest : ::testing::Test, test::NotesDb, test::ScriptedEngine {
    test::LogCapture logs{true};
    llm::SharedLlmEngine no_server;   // an engine with nothing installed: never ready

    ComposeTest() {
        page("p1");
        settle_readiness();
    }
    // A null engine is allowed and means that the text is stored without a label. Failures throw,
    // because ASSERT macros cannot be used in a function that returns a value.
    NoteBlock smart(std::string_view content, const llm::SharedLlmEngine* with = nullptr) {
        auto b = add_smart("p1", content, with);
        if (!b) throw std::runtime_error(b.error().message());
        return *b;
    }
    Result<NoteBlock> add_smart(std::string_view page_id, std::string_view content, const llm::SharedLlmEngine* with) {
        return add_smart_note_block_data(db, with, page_id, content);
    }
    // An unexpected success shows up as "(filed)" next to the error text the test wanted, instead
    // of reading an error that is not there.
    std::string error_of(const Result<Json>& r) { return r ? "(filed)" : r.error().message(); }
    // Gives proposals and activity rows as one string, so "1/0" means that a proposal was filed
    // but its activity row was not.
    std::string proposals() { return text("SELECT COUNT(*) || '/' || (SELECT COUNT(*) FROM note_activity) FROM note_proposals"); }
};

TEST_F(ComposeTest, TextAlreadyOnThePageIsReturnedWithoutAskingTheModel) {
    auto first = store::add_note_block_data(db, "p1", "decision", "Call Ann about the renewal");
    ASSERT_TRUE(first);
    exec("UPDATE note_pages SET updated_at = ?1", {kOld});
    for (const llm::SharedLlmEngine* with : {&engine, &no_server}) {
        // The blanks and the line break around the text do not make it a new note. The whole block
        // is compared, so its kind is still "decision" and no fresh copy was made.
        EXPECT_EQ(smart("  Call Ann about the renewal \n", with), *first);
    }
    EXPECT_EQ(chat_count(), 0u);
    EXPECT_EQ(count("note_blocks"), 1);
    // Returning an existing block does not count as a change of the page.
    EXPECT_EQ(text("SELECT updated_at FROM note_pages"), kOld);
}

TEST_F(ComposeTest, WithoutAReadyModelTheTextIsStoredAsTypedAndUnlabelled) {
    // This block takes the first place on the page, so the new one, which goes to the end, gets
    // sort order 2.
    ASSERT_TRUE(store::add_note_block_data(db, "p1", "text", "First"));
    exec("UPDATE note_pages SET updated_at = ?1", {kOld});
    // The blanks at both ends must survive in the stored content, although they are ignored when
    // looking for text already on the page.
    const std::string typed = "  Call the supplier about the revised quote  ";
    auto block = smart(typed, &no_server);
    EXPECT_EQ(block.content, typed);
    EXPECT_EQ(block.kind, "text");
    EXPECT_EQ(block.sort_order, 2.0);
    EXPECT_TRUE(block.user_owned);
    EXPECT_EQ(block.created_by, "user");
    EXPECT_EQ(text(fmt::format("SELECT semantic_json FROM note_blocks WHERE id = '{}'", block.id)), R"({"topics":[]})");
    const SourceRef evidence{.source_type = "user_note", .source_id = "pending-user-note", .quote = typed};
    // The expected benchmark is worked out by the same function the code uses. The test therefore
    // pins what goes in, such as the kind, the 0.72 and the single quote, and not the scores that
    // come out.
    const Json benchmark =
        proposal_quality::benchmark_note_material("text", "Manual note", kFreeTextRationale, typed, 0.72, {evidence})
            .to_json();
    // Compared as text, so the form in which the JSON is stored counts as well as its values.
    EXPECT_EQ(text(fmt::format("SELECT ai_context_json FROM note_blocks WHERE id = '{}'", block.id)),
              dump_json(Json{{"ai_rationale", "Added from free text."},
                             {"origin", "user_free_text"},
                             {"quality_benchmark", benchmark}}));
    EXPECT_NE(text("SELECT updated_at FROM note_pages"), kOld);
    EXPECT_EQ(count("note_sources") + count("note_activity"), 0);
    // Left without an engine argument, so the pointer is null. The result is the same plain text
    // block.
    EXPECT_EQ(smart("Second note for the page, added without any engine").kind, "text");
}

TEST_F(ComposeTest, TheModelLabelIsCleanedAndAPlaceholderStaysPlainText) {
    struct Case {
        const char* name;
        std::string content;
        test::FakeReply reply;
        std::string kind;
        std::vector<std::string> topics;
        std::string rationale;
    };
    // An unknown kind becomes "text". Blank topics go before the limit of five applies: of the
    // eight given, six are left and "budget" is the one cut. A blank rationale gives way to the
    // default, while any other keeps even its outer blanks. The kind "code_or_log" is accepted
    // although the tool does not list it. For a placeholder the model's whole label is thrown
    // away, topics included.
    const Case cases[] = {
        {"labelled", "Ann owns the renewal call with the supplier next week",
         {.body = classified({{"kind", "action"}, {"topics", {" renewal ", "supplier"}}, {"rationale", " Owned task. "}})},
         "action", {"renewal", "supplier"}, " Owned task. "},
        {"unknown_kind_and_blanks",
         "The weekly review covered pricing, hiring, the launch plan and the support queue",
         {.body = classified({{"kind", "meeting_notes"},
                              {"topics", {"pricing", " ", "hiring", "launch", "", "support", "legal", "budget"}},
                              {"rationale", "  "}})},
         "text", {"pricing", "hiring", "launch", "support", "legal"}, "Added from free text."},
        {"a_block_kind_outside_the_tool", "Error 503 from the billing service at 09:14 during the import",
         {.body = classified({{"kind", "code_or_log"}})}, "code_or_log", {}, "Added from free text."},
        {"placeholder", "[Owner] to confirm by [Date]",
         {.body = classified({{"kind", "action"}, {"topics", {"owner"}}, {"rationale", "A task."}})}, "text", {},
         std::string(kPlaceholderRationale)},
        {"model_fails", "Legal needs one more pass over the pricing page before launch",
         {.status = 500, .body = R"({"error":{"message":"busy"}})"}, "text", {}, "Added from free text."},
        {"prose_instead_of_a_call", "Support hires two more agents for the spring launch",
         {.body = test::chat_reply("I think this is an action.")}, "text", {}, "Added from free text."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a text of its own: one already on the page would come back without a
        // request and leave its reply in the queue for the next case.
        srv.push(c.reply);
        auto block = smart(c.content, &engine);
        EXPECT_EQ(block.kind, c.kind);
        EXPECT_EQ(block.semantic, (Json{{"topics", c.topics}}));
        EXPECT_EQ(block.ai_context["ai_rationale"], c.rationale);
        EXPECT_EQ(block.ai_context["origin"], "user_free_text");
        EXPECT_EQ(block.content, c.content);
    }
    // One request per case, the placeholder included, so its label is dropped only after the model
    // was asked.
    EXPECT_EQ(chat_count(), std::size(cases));
    EXPECT_EQ(count("note_blocks"), static_cast<std::int64_t>(std::size(cases)));
    // A failed classification does not reach the caller, who gets a stored block. The log is where
    // it shows.
    EXPECT_TRUE(logs.contains("[notes] classify_note failed; the smart block is stored unlabelled"));
}

TEST_F(ComposeTest, TheClassificationRequestForcesTheToolOnTheCutNote) {
    const std::string long_note(2000, 'x');
    srv.push({.body = classified({{"kind", "text"}})});
    smart("Ship " + long_note, &engine);
    auto chat = last_chat();
    EXPECT_EQ(chat["messages"][0]["content"], "You are a notes librarian. Infer useful structure from meaning, not keywords.");
    // The note is cut to 1800 characters: 5 for "Ship " and 1795 of the 2000 that follow. The
    // three dots come on top of that.
    EXPECT_EQ(chat["messages"][1]["content"], "Note:\nShip " + long_note.substr(0, 1795) + "...");
    EXPECT_EQ(chat["max_tokens"], 2400);
    EXPECT_EQ(chat["temperature"], 0.0);
    // "required" makes the model call some tool, and with a single tool in the list that can only
    // be classify_note.
    EXPECT_EQ(chat["tool_choice"], "required");
    ASSERT_EQ(chat["tools"].size(), 1u);
    EXPECT_EQ(chat["tools"][0]["function"]["name"], "classify_note");
    EXPECT_EQ(chat["tools"][0]["function"]["description"],
              "Classify a free-form note. Pick the most accurate kind, list short topics, and give a one-sentence "
              "rationale.");
    // Both sides are parsed JSON, so the layout and key order of this text do not matter. Only
    // kind is required, which is why a call without topics or rationale must be handled.
    EXPECT_EQ(chat["tools"][0]["function"]["parameters"], Json::parse(R"({
        "type": "object",
        "properties": {
            "kind": {"type": "string", "description": "Most accurate label for this note.",
                     "enum": ["action", "decision", "topic", "insight", "analysis", "text"]},
            "topics": {"type": "array", "items": {"type": "string"},
                       "description": "Up to 5 short topic strings (single concept each)."},
            "rationale": {"type": "string", "description": "One sentence explaining the kind/topics choice."}},
        "required": ["kind"]})"));
}

TEST_F(ComposeTest, APageOutsideTheScopeGetsNothingWritten) {
    // This page exists but belongs to another scope. It gets the same error as an id that does not
    // exist, so the caller cannot tell the two apart.
    page("p2", test::kOtherScope, "nb2");
    for (const char* id : {"p2", "no-such-page"}) {
        SCOPED_TRACE(id);
        auto r = add_smart(id, "Ann owns the renewal call with the supplier", &no_server);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "created block not found");
    }
    EXPECT_EQ(count("note_blocks"), 0);
}

TEST_F(ComposeTest, ADatabaseFailureWhileWritingIsTheAnswerAndLeavesNoBlock) {
    // Block and page are written as one unit: when the page update fails, the new block must not
    // stay behind.
    for (const char* step : {"INSERT INTO note_blocks", "UPDATE note_pages"}) {
        SCOPED_TRACE(step);
        db.inject_fault({.sql_contains = step});
        auto r = add_smart("p1", "Ann owns the renewal call with the supplier", &no_server);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "disk I/O error");
        db.clear_fault();
        EXPECT_EQ(count("note_blocks"), 0);
    }
}

// A block on page p1 ("Plan") whose text is longer than every cut of the edit.
struct EditTest : ComposeTest {
    // With 9 + 2600 = 2609 characters the text is longer than the 800 kept for the source quote,
    // the 1000 for the preview and the 2400 for the prompt.
    std::string content = fmt::format("Renewal: {}", std::string(2600, 'r'));
    EditTest() {
        // Written with plain SQL, so that the id and the update time are known in advance.
        exec("INSERT INTO note_blocks (id, page_id, kind, content, updated_at) VALUES ('b1', 'p1', 'decision', ?1, ?2)",
             {content, kOld});
    }
    Result<Json> propose(const test::FakeReply& reply, std::string_view block = "b1") {
        srv.push(reply);
        return propose_note_block_edit_data(db, engine, block, "Make it an action for Ann");
    }
    std::string proposal(std::string_view column) {
        // There is no WHERE clause, so this is meant for tests with a single proposal. The cast
        // lets numbers compare as strings, and an SQL NULL becomes the word NULL.
        return text(fmt::format("SELECT COALESCE(CAST({} AS TEXT), 'NULL') FROM note_proposals", column));
    }
};

TEST_F(EditTest, TheReplacementIsFiledForReviewAndTheBlockIsLeftAlone) {
    // The JSON object stands between two sentences and has to be cut out by its braces. The padded
    // content is trimmed, whereas the number among the topics is kept as it is.
    auto filed = propose({.body = test::chat_reply(
                              "Here you go:\n{\"title\":\"Make it an action\",\"content\":\"  Ann calls the supplier "
                              "about the renewal quote on Monday.  \",\"kind\":\"action\",\"topics\":[\"renewal\",3],"
                              "\"rationale\":\"Turns it into a task.\"}\nHope this helps.")});
    ASSERT_TRUE(filed) << filed.error().message();
    const auto id = text("SELECT id FROM note_proposals");
    EXPECT_EQ(*filed, (Json{{"proposal_id", id}}));
    // Joining with || gives NULL as soon as one column is NULL, so a column left unset fails the
    // comparison too.
    EXPECT_EQ(text("SELECT proposal_type || '|' || risk || '|' || target_page_id || '|' || target_block_id || '|' || "
                   "confidence || '|' || status || '|' || local_scope FROM note_proposals"),
              "enrich_block|medium|p1|b1|0.76|pending|local_legacy");
    EXPECT_EQ(proposal("title"), "Make it an action");
    EXPECT_EQ(proposal("rationale"), "Turns it into a task.");
    EXPECT_EQ(proposal("before_preview"), content.substr(0, 1000) + "...");
    EXPECT_EQ(proposal("after_preview"), "Ann calls the supplier about the renewal quote on Monday.");
    EXPECT_EQ(proposal("user_visible_diff"), "Review this replacement before it changes the note.");
    EXPECT_EQ(proposal("block_payload_json"),
              R"({"ai_context":{"instruction":"Make it an action for Ann","origin":"note_block_ai_edit",)"
              R"("rationale":"Turns it into a task."},"content":"Ann calls the supplier about the renewal quote on )"
              R"(Monday.","kind":"action","page_id":"p1","semantic":{"topics":["renewal",3]}})");
    // Unlike the payload above, these keys are not in alphabetical order, and fields without a
    // value are written as null instead of being left out. The title of the page serves as
    // meeting_title.
    EXPECT_EQ(proposal("source_refs_json"),
              fmt::format(R"([{{"source_type":"note_block","source_id":"b1","quote":"{}...","speaker":null,)"
                          R"("timestamp_seconds":null,"segment_seq":null,"session_id":null,"meeting_title":"Plan"}}])",
                          content.substr(0, 800)));
    EXPECT_EQ(text("SELECT event_type || '|' || title || '|' || detail || '|' || page_id || '|' || block_id || '|' || "
                   "proposal_id FROM note_activity"),
              "proposal_created|Make it an action|AI proposed an edit for a note block.|p1|b1|" + id);
    // Content, kind and update time are all as before: filing a proposal does not touch the block.
    EXPECT_EQ(text("SELECT content || '|' || kind || '|' || updated_at FROM note_blocks"),
              content + "|decision|" + std::string(kOld));

    auto chat = last_chat();
    EXPECT_EQ(chat["messages"][0]["content"],
              "You are a careful notebook editor. Propose a useful edit, never mutate silently.");
    EXPECT_EQ(chat["messages"][1]["content"],
              "Revise this notebook block according to the user's instruction.\n"
              R"(Return JSON only: {"title":"short proposal title","content":"replacement block text",)"
              R"("kind":"action|decision|topic|insight|analysis|text","topics":["topic"],)"
              R"("rationale":"why this improves the note"}.)"
              "\nDo not invent facts. Do not create bracketed blanks, templates, or TBD fields.\n\n"
              "Instruction: Make it an action for Ann\n\nCurrent block:\n" +
                  content.substr(0, 2400) + "...");
    EXPECT_EQ(chat["max_tokens"], 1400);
    // The temperature starts out as a float, and 0.1f widened to double is not equal to 0.1.
    // Reading it back as a float avoids that mismatch.
    EXPECT_FLOAT_EQ(chat["temperature"].get<float>(), 0.1f);
    EXPECT_FALSE(chat.contains("tools"));
}

TEST_F(EditTest, AReplyWithoutTitleKindOrRationaleTakesTheDefaults) {
    // The 7 and the plain string have the wrong type and count as missing. The kind then falls
    // back to the block's own "decision", not to "text", and the topics to an empty list.
    ASSERT_TRUE(propose({.body = test::chat_reply(R"({"content":"Ann calls the supplier on Monday about the quote.",)"
                                                  R"("kind":7,"topics":"renewal"})")}));
    EXPECT_EQ(proposal("title"), "Improve note");
    EXPECT_EQ(proposal("rationale"), "AI suggested an edit.");
    auto payload = Json::parse(proposal("block_payload_json"));
    EXPECT_EQ(payload["kind"], "decision");
    EXPECT_EQ(payload["semantic"], (Json{{"topics", Json::array()}}));
    // The default sentence goes only into the proposal's rationale column. The payload keeps the
    // empty value, so it does not claim a reason the model never gave.
    EXPECT_EQ(payload["ai_context"]["rationale"], "");
    EXPECT_EQ(text("SELECT title FROM note_activity"), "Improve note");
}

TEST_F(EditTest, UnusableRepliesFileNothing) {
    struct Case {
        const char* name;
        std::string reply;
        std::string error;
    };
    // The checks build on each other: first a span from an opening to a closing brace, then valid
    // JSON, then content that is text and not blank, and last the placeholder test. In "} nothing
    // here {" the opening brace is at index 15 and the closing one at 0, so there is no span to
    // cut out, although both are present.
    const Case cases[] = {
        {"braces_reversed", "} nothing here {", "invalid edit JSON"},
        {"no_braces", "Ann calls the supplier.", "invalid edit JSON"},
        {"not_json", "{content: Ann calls}", "invalid edit JSON"},
        {"no_content", R"({"title":"Shorter"})", "edit proposal had no content"},
        {"blank_content", R"({"content":" \n "})", "edit proposal had no content"},
        {"content_not_text", R"({"content":["Ann calls"]})", "edit proposal had no content"},
        {"placeholder", R"({"content":"TBD","title":"Fill in"})", "AI produced a placeholder edit; ignored."},
        {"template", R"({"content":"[Owner] to confirm by [Date]"})", "AI produced a placeholder edit; ignored."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(propose({.body = test::chat_reply(c.reply)})), c.error);
    }
    // Checked once after the loop, as the counts would show a row left by any of the cases.
    EXPECT_EQ(proposals(), "0/0");
}

TEST_F(EditTest, TheModelCallsErrorIsReturnedUnchanged) {
    const test::FakeReply failing{.status = 500, .body = R"({"error":{"message":"context full"}})"};
    auto r = propose(failing);
    // The same failure is scripted a second time for a direct call to the engine. Its message is
    // the expected one, so the test does not depend on how the engine words it.
    srv.push(failing);
    auto direct = engine.simple_chat("s", "u", 10, 0.1f);
    ASSERT_FALSE(direct);
    EXPECT_EQ(error_of(r), direct.error().message());
    EXPECT_EQ(proposals(), "0/0");
}

TEST_F(EditTest, TheBlockIsFoundByIdInTheScopeOnly) {
    // 300 blocks updated since b1: it is still found.
    for (int i = 0; i < 300; ++i)
        exec("INSERT INTO note_blocks (id, page_id, kind, content) VALUES (?1, 'p1', 'text', 'newer')",
             {fmt::format("n{}", i)});
    page("p2", test::kOtherScope, "nb2");
    exec("INSERT INTO note_blocks (id, page_id, kind, content) VALUES ('b2', 'p2', 'text', 'Other account')");
    const auto reply = test::chat_reply(R"({"content":"Ann calls the supplier on Monday about the quote."})");
    // Block b2 exists, but under a page of another scope, so it is reported just like an unknown
    // id. Each call scripts the same reply, which means one left unused by a refused call cannot
    // change the outcome of the next.
    EXPECT_EQ(error_of(propose({.body = reply}, "b2")), "note block not found");
    EXPECT_EQ(error_of(propose({.body = reply}, "nope")), "note block not found");
    EXPECT_EQ(proposals(), "0/0");
    EXPECT_TRUE(propose({.body = reply}, "b1"));
    EXPECT_EQ(proposals(), "1/1");
}

TEST_F(EditTest, ANotReadyModelIsRefusedBeforeAnythingIsRead) {
    // The block b1 exists, so the refusal can only be due to the engine.
    auto r = propose_note_block_edit_data(db, no_server, "b1", "Shorter");
    EXPECT_EQ(error_of(r), "Local AI is not ready.");
    EXPECT_EQ(chat_count(), 0u);
    EXPECT_EQ(proposals(), "0/0");
}

TEST_F(EditTest, AFailedProposalWriteFilesNothingAndAFailedActivityKeepsTheProposal) {
    const auto reply = test::chat_reply(R"({"content":"Ann calls the supplier on Monday about the quote."})");
    db.inject_fault({.sql_contains = "INSERT INTO note_proposals"});
    EXPECT_EQ(error_of(propose({.body = reply})), "disk I/O error");
    EXPECT_EQ(proposals(), "0/0");
    // This fault takes the place of the first one, so the proposal itself is now written and only
    // the activity row fails.
    db.inject_fault({.sql_contains = "INSERT INTO note_activity"});
    EXPECT_EQ(error_of(propose({.body = reply})), "disk I/O error");
    // The two rows are not written as one unit: the caller gets an error, yet the proposal is on
    // file. An error from this call therefore does not prove that nothing was stored.
    EXPECT_EQ(proposals(), "1/0");
}

}  // namespace
}  // namespace qv::notes::compose
