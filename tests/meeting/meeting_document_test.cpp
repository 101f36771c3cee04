// The living meeting document on a real listener.db with the scripted model server: every
// decline in the order the checks run, the stored replacement, and a failed store that keeps
// the old document.
#include <gtest/gtest.h>

#include <mutex>

#include "core/clock.h"
#include "core/text.h"
#include "db/notes.h"
#include "db/topics.h"
#include "llm/llm_priority.h"
#include "meeting/meeting_document.h"
#include "meeting_pass_fixture.h"

namespace qv::meeting {
namespace {

using nlohmann::json;
using test::kPassSession;
namespace lanes = llm::llm_priority;

struct MeetingDocumentTest : test::MeetingPassTest {
    ManualClock clock;
    MeetingDocumentTest() {
        lanes::set_clock(&clock);
        settle_readiness();
    }
    ~MeetingDocumentTest() override { lanes::set_clock(nullptr); }

    json update() { return update_meeting_document(db, engine, kPassSession); }
    static json declined(const char* reason) { return {{"updated", false}, {"reason", reason}}; }

    std::vector<db::MeetingNote> documents() {
        std::vector<db::MeetingNote> out;
        const auto notes = db::get_notes(db, kPassSession).value();
        for (const auto& n : notes)
            if (n.tags == R"(["ai","meeting-document"])") out.push_back(n);
        return out;
    }
    void old_document() {
        ASSERT_TRUE(db::add_note(db, "old-doc", kPassSession, "## Summary\nOld.", 1.0, std::nullopt,
                                 R"(["ai","meeting-document"])"));
    }
};

TEST_F(MeetingDocumentTest, AnUnloadedModelDeclinesBeforeReadingTheDatabase) {
    llm::SharedLlmEngine unloaded;
    db.inject_fault({});
    EXPECT_EQ(json(update_meeting_document(db, unloaded, kPassSession)), declined("llm_not_ready"));
    EXPECT_TRUE(db.fault_pending());
    db.clear_fault();
}

TEST_F(MeetingDocumentTest, DeclinesInTheOrderOfItsChecks) {
    // Foreground work holds the model and the meeting tick ran 10 s ago.
    rows(4);
    lanes::USER_PRIORITY_UNTIL_MS = lanes::now_ms() + 5000;
    lanes::LAST_NOTES_RUN_MS = lanes::now_ms() - 10'000;
    EXPECT_EQ(update(), declined("foreground_active_recent_notes"));
    // 45 s after that run the request goes ahead; user priority then keeps it out of the lane.
    clock.advance(std::chrono::seconds(35));
    lanes::USER_PRIORITY_UNTIL_MS = lanes::now_ms() + 5000;
    EXPECT_EQ(update(), declined("user_priority_active"));
    EXPECT_EQ(chat_count(), 0u);
    test::reset_lanes();

    chat("none");
    EXPECT_EQ(update(), declined("no_changes"));
    chat("```markdown\n```");
    EXPECT_EQ(update(), declined("no_changes"));
    srv.push({.status = 500, .body = R"({"error":{"code":500,"message":"boom"}})"});
    EXPECT_EQ(update(), declined("llm_error"));
    EXPECT_EQ(chat_count(), 3u);
    EXPECT_TRUE(documents().empty());
}

TEST_F(MeetingDocumentTest, TwoRowsAreTooFew) {
    rows(2);
    EXPECT_EQ(update(), declined("too_few_segments"));
    EXPECT_EQ(chat_count(), 0u);
}

TEST_F(MeetingDocumentTest, BlankRowsAreTooLittleText) {
    rows(3, [](int) { return "  "; });
    EXPECT_EQ(update(), declined("text_too_short"));
    EXPECT_EQ(chat_count(), 0u);
}

TEST_F(MeetingDocumentTest, ReplacesTheDocumentWithTheModelsRewrite) {
    rows(5);
    old_document();
    ASSERT_TRUE(db::open_topic(db, kPassSession, "Beta launch", std::nullopt, 0.0, 1));
    chat("```markdown\n## Summary\nBeta ships Friday.\n## Topics Discussed\n### Beta launch\n```");
    const auto reply = update();
    const std::string document = "## Summary\nBeta ships Friday.\n## Topics Discussed\n### Beta launch";
    EXPECT_EQ(reply["updated"], true);
    EXPECT_EQ(reply["document"], document);
    EXPECT_EQ(reply["length"], document.size());

    const auto docs = documents();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].id, reply["note_id"]);
    EXPECT_NE(docs[0].id, "old-doc");
    EXPECT_EQ(docs[0].text, document);
    EXPECT_EQ(docs[0].timestamp_seconds, 9.5);   // the last row's end
    EXPECT_TRUE(logs.contains("[meeting-doc] Updating document for session 5e55a0f1"));
    EXPECT_TRUE(logs.contains("[meeting-doc] Document updated (65 chars, 3 sections)"));
    EXPECT_NE(lanes::LAST_NOTES_RUN_MS.load(), 0u);

    const auto request = last_chat();
    EXPECT_EQ(request["max_tokens"], 4000);
    const std::string user = user_message(0);
    EXPECT_NE(user.find("=== Topics Detected ===\nBeta launch\n\n"), std::string::npos);
    EXPECT_NE(user.find("=== Current Document ===\n## Summary\nOld.\n\n"), std::string::npos);
    EXPECT_NE(user.find("You: We agreed to ship the beta build on Friday, item 4\n"), std::string::npos);
}

// The document a meeting's End asks for is work the user waits for: while its request runs the
// user's turn is on (the re-pass gives way, the server has the program's priority), and it ends
// with the update.
TEST_F(MeetingDocumentTest, ItsRequestRunsInTheUsersTurn) {
    rows(5);
    // Written on the fake server's thread; the reply's socket orders it, unseen by the sanitizer.
    std::mutex during_mutex;
    std::vector<bool> during;
    srv.set_responder([&](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
        std::lock_guard lock(during_mutex);
        during.push_back(lanes::user_turn_active());
        return std::nullopt;
    });
    chat("## Summary\nBeta ships Friday.");
    EXPECT_EQ(update()["updated"], true);
    std::lock_guard lock(during_mutex);
    EXPECT_EQ(during, std::vector<bool>{true});
    EXPECT_FALSE(lanes::user_turn_active());
}

TEST_F(MeetingDocumentTest, TheModelSeesTheLast16000BytesOfTheTurns) {
    // "You: <15,975 a>\n" + "Speaker 1: b\n" + "You: c\n" is 16,001 bytes.
    rows(3, [](int i) { return i == 0 ? std::string(15'975, 'a') : std::string(i == 1 ? "b" : "c"); });
    chat("## Summary\nShort.");
    ASSERT_EQ(update()["updated"], true);
    EXPECT_NE(user_message(0).find("=== Recent Transcript (new since last update) ===\nou: aaa"), std::string::npos);
    EXPECT_TRUE(user_message(0).ends_with("aaa\nSpeaker 1: b\nYou: c\n"));
}

TEST_F(MeetingDocumentTest, AFailedStoreKeepsTheOldDocument) {
    rows(3);
    old_document();
    chat("## Summary\nNew.");
    db.inject_fault({.sql_contains = "INSERT INTO meeting_notes"});
    EXPECT_EQ(update(), declined("store_failed"));
    const auto docs = documents();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].id, "old-doc");
}

TEST(MeetingDocumentText, TheTailNeverStartsInsideACharacter) {
    const std::string ascii = "x" + std::string(16'000, 'a');
    EXPECT_EQ(utf8_tail(ascii, kDocumentTranscriptBytes), std::string(16'000, 'a'));
    // "é" is two bytes: the cut at 16,000 bytes would fall on its second byte.
    const std::string accented = "\xC3\xA9" + std::string(15'999, 'a');
    EXPECT_EQ(utf8_tail(accented, kDocumentTranscriptBytes), std::string(15'999, 'a'));
    EXPECT_EQ(utf8_tail("short", kDocumentTranscriptBytes), "short");
}

TEST(MeetingDocumentText, RepliesLoseTheirFences) {
    const std::pair<std::string, std::string> cases[] = {
        {"```markdown\n# Doc\n```", "# Doc"},
        {"  ```md\n# Doc\n```  ", "# Doc"},
        {"```\n# Doc\n``````", "# Doc"},
        {"# Doc", "# Doc"},
        {"```markdown\n```", ""},
    };
    for (const auto& [reply, want] : cases) EXPECT_EQ(clean_document_reply(reply), want) << reply;
}

}  // namespace
}  // namespace qv::meeting
