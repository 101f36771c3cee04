// A smart block and a meeting ingestion against the real llama-server on the generated tiny
// GGUF. Its random weights write noise, so the check is on the path a real server's replies
// take: every label read back is one of the block kinds, and nothing is lost or crashes.
#include <gtest/gtest.h>

#include <set>

#include "db/highlights.h"
#include "db/notes.h"
#include "db/sessions.h"
#include "db/topics.h"
#include "llm/shared_engine.h"
#include "llm/tiny_llama.h"
#include "notes/chat_agent.h"
#include "notes/compose.h"
#include "notes/ingest.h"
#include "notes/semantic.h"
#include "notes/store.h"
#include "notes_fixture.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"

namespace qv::notes {
namespace {

const std::set<std::string> kBlockKinds = {"text",     "file",     "risk",     "topic",      "table",
                                           "quote",    "action",   "metric",   "person",     "insight",
                                           "decision", "analysis", "question", "timeline",   "brainstorm",
                                           "code_or_log", "meeting_summary"};

// Page p1 and the real server, loaded with the tiny model.
struct NotesLlamaTest : ::testing::Test, test::NotesDb {
    test::ScopedHome home{dir.path()};
    test::LogCapture logs{true};
    llm::SharedLlmEngine engine;

    void SetUp() override {
        test::reset_lanes();
        // Replies that end early: each check holds for any reply, and replies that run to their
        // token limit cost the server minutes beside other work.
        ASSERT_TRUE(test::load_tiny_llama(engine, logs, test::tiny_gguf_model_hd32_8k_ends()));
        page("p1");
    }
};

TEST_F(NotesLlamaTest, ASmartBlockAndAMeetingAreLabelledWithBlockKinds) {
    const std::string typed = " Ann calls the supplier about the renewal quote on Monday ";
    auto block = compose::add_smart_note_block_data(db, &engine, "p1", typed);
    ASSERT_TRUE(block) << block.error().describe();
    EXPECT_EQ(block->content, typed);
    EXPECT_TRUE(kBlockKinds.contains(block->kind)) << block->kind;
    EXPECT_TRUE(block->ai_context["ai_rationale"].is_string());

    ASSERT_TRUE(db::create_session(db, "s1", "Weekly sync"));
    ASSERT_TRUE(db::add_note(db, "n1", "s1", "Ann sends the revised quote to the supplier by Friday", 3.0, 1, "[]"));
    ASSERT_TRUE(db::add_note(db, "n2", "s1", "Legal needs one more pass over the pricing page", 9.0, 4, "[]"));
    ASSERT_TRUE(db::insert_insight(db, "i1", "s1", "decision", "The launch moves to June 17"));
    ASSERT_TRUE(db::insert_highlight(db, "h1", "s1", "quote", "We cannot ship without the legal sign-off", 5, 6));
    ASSERT_TRUE(db::open_topic(db, "s1", "Pricing", std::nullopt, 2.0, 1));
    auto summary = ingest::run_notes_ingest_for_meeting_internal(db, &engine, "s1");
    ASSERT_TRUE(summary) << summary.error().describe();
    EXPECT_EQ((*summary)["created"], 5);
    auto kinds = db.query("SELECT json_extract(block_payload_json, '$.kind') FROM note_proposals", {},
                          [](const db::Statement& row) { return row.get<std::string>(0); });
    ASSERT_TRUE(kinds);
    ASSERT_EQ(kinds->size(), 5u);
    for (const auto& kind : *kinds) EXPECT_TRUE(kBlockKinds.contains(kind)) << kind;
}

// The search, the composer and one chat turn on the real server: whatever the noise says, each
// answers in one of its documented shapes.
TEST_F(NotesLlamaTest, SearchComposerAndChatAnswerInTheirShapes) {
    for (const char* text : {"Ann sends the revised quote to the supplier by Friday",
                             "The launch moves to June 17 after the legal review"})
        ASSERT_TRUE(store::add_note_block_data(db, "p1", "text", text));

    auto hits = semantic::search_notes_semantic_data(db, engine, "launch date", 5);
    ASSERT_TRUE(hits) << hits.error().describe();
    EXPECT_LE(hits->size(), 5u);
    for (const auto& hit : *hits) EXPECT_FALSE(hit.reason.empty());

    auto chips = semantic::suggest_note_composer_data(db, engine, std::string("p1"));
    ASSERT_TRUE(chips) << chips.error().describe();
    EXPECT_LE(chips->size(), 6u);

    auto reply = semantic::chat_notes_data(db, engine, "When does the launch move?", std::string("p1"));
    // A block edit the noise names may be refused; any other turn answers.
    if (!reply) {
        EXPECT_FALSE(reply.error().message().empty());
        return;
    }
    const std::set<std::string> actions = {"answer", "clarification", "qel_work_requested", "block_edit_proposed"};
    EXPECT_TRUE(actions.contains((*reply)["action"].get<std::string>())) << reply->dump();
    EXPECT_TRUE((*reply)["answer"].is_string());
}

}  // namespace
}  // namespace qv::notes
