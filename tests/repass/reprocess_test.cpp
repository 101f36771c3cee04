// Whole-transcript re-processing: the reply line grammar as a table, then the pass on a real
// listener.db with the scripted model server (gates, chunking, what is stored and counted).
#include <gtest/gtest.h>

#include "db/notes.h"
#include "db/suggestions.h"
#include "llm/llm_priority.h"
#include "memory/fact_store.h"
#include "meeting_pass_fixture.h"
#include "repass/reprocess.h"

namespace qv::repass {
namespace {

using test::kPassSession;

struct LineCase {
    const char* name;
    std::string reply;
    std::vector<ReprocessItem> want;
};

class ReprocessLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReprocessLines, ReadAsTheirKind) { EXPECT_EQ(read_reprocess_reply(GetParam().reply), GetParam().want); }

const TextSuggestion kTeh{"teh", "the", "heard twice", 0.9, 12};
const SpeakerSuggestion kDana{"Speaker 2", "Dana", "", std::nullopt, 0.7};

INSTANTIATE_TEST_SUITE_P(
    Reprocess, ReprocessLines,
    ::testing::Values(
        LineCase{"text_arrow", R"(- TEXT [12] confidence=high: "teh" -> "the" | heard twice)", {kTeh}},
        LineCase{"text_unicode_arrow", "- TEXT [12] confidence=high: \"teh\" \u2192 \"the\" | heard twice", {kTeh}},
        LineCase{"text_arrow_head_kept_off", R"(text [3]: "to" ->> "two")", {TextSuggestion{"to", "two", "", 0.8, 3}}},
        LineCase{"text_mixed_case_keyword", R"(Text [12] confidence=high: "teh" -> "the")", {}},
        LineCase{"text_unbracketed_number", R"(TEXT 12 confidence=high: "teh" -> "the")", {}},
        LineCase{"text_without_arrow", R"(TEXT [12]: "teh" becomes "the")", {}},
        LineCase{"speaker_is_likely", R"(SPEAKER confidence=medium: "Speaker 2" is likely "Dana")", {kDana}},
        LineCase{"speaker_colon_after_keyword", R"(SPEAKER: "Speaker 2" is likely "Dana")", {}},
        LineCase{"speaker_numbered_arrow", R"(* SPEAKER [7] confidence=high: "Speaker 1" -> "Lee" | said her name)",
                 {SpeakerSuggestion{"Speaker 1", "Lee", "said her name", 7, 0.9}}},
        LineCase{"speaker_bad_number", R"(SPEAKER [seven]: "Speaker 1" -> "Lee")", {}},
        LineCase{"question", "ASK: Who owns the budget? | owner never named",
                 {ReprocessQuestion{"Who owns the budget?"}}},
        LineCase{"question_spaced", "ask :: Which date? ", {ReprocessQuestion{"Which date?"}}},
        LineCase{"notes_keep_their_context",
                 "ACTION: Dana sends the deck | by Friday\nDECISION: Ship the beta\nkey: Beta is stable\nKEY:   ",
                 {ReprocessNote{"Dana sends the deck | by Friday", R"(["ai","action-item"])"},
                  ReprocessNote{"Ship the beta", R"(["ai","decision"])"},
                  ReprocessNote{"Beta is stable", R"(["ai","key-point"])"}}},
        LineCase{"none", "None", {}},
        LineCase{"fenced_none", "```\nnone\n```", {}},
        LineCase{"fenced_with_language", "```text\r\nKEY: Beta is stable\r\nnone\r\n```",
                 {ReprocessNote{"Beta is stable", R"(["ai","key-point"])"}}},
        LineCase{"chatter", "Here is my analysis:\nNothing else.", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReprocessTest : test::MeetingPassTest {
    ReprocessTest() { settle_readiness(); }
    Result<std::uint32_t> run() { return reprocess_transcript(db, host, kPassSession); }
    std::int64_t count(std::string_view sql) { return test::int_of(db, sql); }
};

TEST_F(ReprocessTest, FortyRowsAreOneRequestFortyOneAreTwo) {
    rows(40);
    chat("Roadmap review.");
    chat("none");
    EXPECT_EQ(run().value(), 0u);
    EXPECT_EQ(chat_count(), 2u);

    rows(1);
    chat("Roadmap review.");
    chat("none");
    chat("none");
    EXPECT_EQ(run().value(), 0u);
    ASSERT_EQ(chat_count(), 5u);
    EXPECT_NE(user_message(3).find("[40] Speaker 1: "), std::string::npos);
    EXPECT_EQ(user_message(3).find("[41] "), std::string::npos);
    EXPECT_TRUE(user_message(4).ends_with("=== Transcript Chunk to Analyze ===\n[41] You: We agreed to ship the "
                                          "beta build on Friday, item 40"));
}

TEST_F(ReprocessTest, StoresSuggestionsAndNotesAndTellsLaterChunksWhoWasNamed) {
    ASSERT_TRUE(db::create_meeting_prep(db, "prep-1", "Roadmap prep", "Dana, Lee ,", std::nullopt, "Pick a date"));
    ASSERT_TRUE(db::update_meeting_prep_field(db, "prep-1", "session_id", kPassSession));
    ASSERT_TRUE(memory::LocalFactStore(db).upsert("acme_corp", "industry", "retail", false, std::nullopt, std::nullopt));
    rows(41, [](int i) { return std::string(100, static_cast<char>('a' + i % 26)); });
    chat("The team planned the beta.");
    chat("```\n"
         R"(SPEAKER confidence=medium: "Speaker 1" is likely "Dana")" "\n"
         R"(TEXT [3] confidence=high: "teh" -> "the" | heard twice)" "\n"
         "ASK: Who owns QA? | nobody was named\n"
         "ACTION: Dana sends the deck | by Friday\n"
         "```");
    chat("KEY: Beta is stable");
    EXPECT_EQ(run().value(), 5u);

    // The summary saw the opening 4,000 bytes and was told how much more there is.
    EXPECT_TRUE(user_message(0).ends_with("...\n[transcript continues for 1 more segments]"));
    EXPECT_NE(user_message(0).find("=== Meeting Info ===\nMeeting: Roadmap prep\nParticipants: Dana, Lee ,\n"
                                   "Goal: Pick a date\n\n"),
              std::string::npos);
    EXPECT_NE(user_message(1).find("=== Known People ===\nDana\nLee\nacme corp\n\n"), std::string::npos);
    EXPECT_EQ(user_message(1).find("=== Already Identified ==="), std::string::npos);
    EXPECT_NE(user_message(2).find("=== Already Identified ===\nSpeaker Speaker 1 identified as Dana\n\n"),
              std::string::npos);
    EXPECT_EQ(chats()[1]["max_tokens"], 3000);

    const auto stored = db::get_pending_suggestions(db, kPassSession).value();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_suggestions WHERE suggestion_type = 'speaker_identification' "
                    "AND original_speaker = 'Speaker 1' AND suggested_speaker = 'Dana' AND sequence_number IS NULL "
                    "AND confidence = 0.7"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_suggestions WHERE suggestion_type = 'text_correction' "
                    "AND sequence_number = 3 AND original_text = 'teh' AND suggested_text = 'the' "
                    "AND confidence = 0.9 AND reason = 'heard twice'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_suggestions WHERE suggestion_type = 'question' "
                    "AND reason = 'Who owns QA?' AND confidence = 0.5 AND status = 'pending'"),
              1);
    EXPECT_EQ(test::texts(db, "SELECT text || ' ' || tags FROM meeting_notes ORDER BY text"),
              (std::vector<std::string>{R"(Beta is stable ["ai","key-point"])",
                                        R"(Dana sends the deck | by Friday ["ai","action-item"])"}));
    EXPECT_TRUE(logs.contains("[reprocess] Meeting summary: The team planned the beta."));
    EXPECT_TRUE(logs.contains("[reprocess] Generated 5 suggestions/notes for session 5e55a0f1"));
}

TEST_F(ReprocessTest, CountsOnlyWhatWasStored) {
    rows(3);
    chat("");
    chat("ACTION: Book the room\nASK: Which room?");
    db.inject_fault({.sql_contains = "transcript_suggestions"});
    EXPECT_EQ(run().value(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_notes"), 1);
    EXPECT_EQ(logs.lines_starting("[reprocess] Failed to store").size(), 1u);
}

TEST_F(ReprocessTest, AFailedChunkIsSkipped) {
    rows(41);
    chat("Summary.");
    srv.push({.status = 500, .body = R"({"error":{"code":500,"message":"boom"}})"});
    chat("KEY: Later chunk still read");
    EXPECT_EQ(run().value(), 1u);
    EXPECT_EQ(logs.lines_starting("[reprocess] LLM call failed: ").size(), 1u);
}

TEST_F(ReprocessTest, GatesBeforeAnyRequest) {
    rows(2);
    EXPECT_EQ(run().value(), 0u);   // fewer than 3 rows

    rows(3);
    llm::llm_priority::USER_PRIORITY_UNTIL_MS = llm::llm_priority::now_ms() + 60'000;
    EXPECT_EQ(run().value(), 0u);
    EXPECT_TRUE(logs.contains("[reprocess] Skipping — user_priority_active"));
    test::reset_lanes();
    EXPECT_EQ(chat_count(), 0u);

    host.engine = llm::SharedLlmEngine();
    auto unloaded = run();
    ASSERT_FALSE(unloaded);
    EXPECT_EQ(unloaded.error().message(), "No AI server found");
}

}  // namespace
}  // namespace qv::repass
