// The local action-item extraction on a real listener.db with the scripted model server: the
// skips that need no request, the request it makes, the reply shapes it reads, the items it
// keeps, and a failed store that keeps nothing.
#include <gtest/gtest.h>

#include "core/events.h"
#include "db/highlights.h"
#include "meeting/local_action_items.h"
#include "meeting_pass_fixture.h"
#include "support/recorded_events.h"

namespace qv::meeting {
namespace {

using nlohmann::json;
using test::kPassSession;

const std::string kItemsJson =
    R"({"action_items":[{"action_summary":"Send the beta build to QA","evidence_quote":"I'll send it","confidence":0.9}]})";

struct LocalActionItemsTest : test::MeetingPassTest {
    LocalActionItemsTest() { settle_readiness(); }
    Result<std::vector<db::LocalActionItemRow>> extract() {
        return extract_locally_blocking(kPassSession, db, engine);
    }
};

TEST_F(LocalActionItemsTest, SendsTheTurnsOnceAndStoresWhatItKeeps) {
    rows(4);
    chat(kItemsJson);
    auto rows = extract();
    ASSERT_TRUE(rows) << rows.error().describe();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].action_summary, "Send the beta build to QA");
    EXPECT_EQ((*rows)[0].evidence_quote, "I'll send it");
    EXPECT_EQ((*rows)[0].status, "pending");
    EXPECT_EQ(db::local_action_items_list(db, kPassSession).value(), *rows);

    ASSERT_EQ(chat_count(), 1u);
    const auto request = last_chat();
    EXPECT_EQ(request["max_tokens"], 2500);
    EXPECT_FLOAT_EQ(request["temperature"].get<float>(), 0.1f);
    EXPECT_EQ(system_message(0), local_extraction_system_prompt());
    EXPECT_EQ(user_message(0),
              "# Meeting transcript\n\n"
              "You: We agreed to ship the beta build on Friday, item 0\n"
              "Speaker 1: We agreed to ship the beta build on Friday, item 1\n"
              "You: We agreed to ship the beta build on Friday, item 2\n"
              "Speaker 1: We agreed to ship the beta build on Friday, item 3\n");
    const std::string system = system_message(0);
    EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 17);   // 18 lines

    // While an item is active the stored rows come back without a second request.
    auto again = extract();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *rows);
    EXPECT_EQ(chat_count(), 1u);
    EXPECT_TRUE(logs.contains("[action-items] session=5e55a0f1 already has 1 pending/confirmed items — skipping"));
}

TEST_F(LocalActionItemsTest, TwoRowsAreTooFew) {
    rows(2);
    auto few = extract();
    ASSERT_TRUE(few);
    EXPECT_TRUE(few->empty());
    EXPECT_TRUE(logs.contains("[action-items] session=5e55a0f1 too few segments (2) — skipping"));
    EXPECT_EQ(chat_count(), 0u);
}

TEST_F(LocalActionItemsTest, AShortTranscriptAsksNothing) {
    rows(5, [](int) { return "ok"; });
    auto short_text = extract();
    ASSERT_TRUE(short_text);
    EXPECT_TRUE(short_text->empty());
    EXPECT_EQ(chat_count(), 0u);
}

TEST_F(LocalActionItemsTest, FailuresStoreNothing) {
    rows(4);
    llm::SharedLlmEngine unloaded;
    auto not_ready = extract_locally_blocking(kPassSession, db, unloaded);
    ASSERT_FALSE(not_ready);
    EXPECT_EQ(not_ready.error().message(), "LLM not ready");

    chat(R"({"action_items":[{"action_summary":"One","confidence":0.9},{"action_summary":"Two","confidence":0.8}]})");
    db.inject_fault({.sql_contains = "INSERT INTO local_action_items", .skip = 1});
    auto failed = extract();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "disk I/O error");
    EXPECT_TRUE(db::local_action_items_list(db, kPassSession).value().empty());

    srv.push({.status = 500, .body = R"({"error":{"code":500,"message":"boom"}})"});
    EXPECT_FALSE(extract());
}

struct ReplyCase {
    const char* name;
    std::string reply;
};

class ActionItemReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ActionItemReply, ShapesGiveTheSameItems) {
    auto items = read_action_item_reply(GetParam().reply);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], (RawActionItem{"Send the beta build to QA", "I'll send it", 0.9}));
}

INSTANTIATE_TEST_SUITE_P(
    LocalActionItems, ActionItemReply,
    ::testing::Values(ReplyCase{"object", kItemsJson}, ReplyCase{"json_fence", "```json\n" + kItemsJson + "\n```"},
                      ReplyCase{"bare_fence", "  ```\n" + kItemsJson + "\n``````\n"},
                      ReplyCase{"bare_array",
                                R"([{"action_summary":"Send the beta build to QA","evidence_quote":"I'll send it",)"
                                R"("confidence":0.9}])"},
                      ReplyCase{"inside_prose", "Here are the items:\n" + kItemsJson + "\nHope this helps."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ActionItemReplies, UnreadableOnesGiveNothing) {
    test::LogCapture logs(true);
    EXPECT_TRUE(read_action_item_reply(R"({"items":[{"action_summary":"x"}]})").empty());
    EXPECT_TRUE(read_action_item_reply("   ").empty());
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(read_action_item_reply("no json {here").empty());
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[action-items] could not parse LLM JSON: no json {here…"});
}

TEST(ActionItemRows, KeepConfidentItemsWithASummary) {
    const std::vector<RawActionItem> items = {
        {"  Book the venue  ", "  ", 0.69},
        {"Book the venue", std::nullopt, std::string("abc")},
        {"   ", "quote", 0.95},
        {"Draft the agenda", " the agenda ", std::string(" 0.9 ")},
        {"Email the client", std::nullopt, 1.2},
        {"Call Dana", std::nullopt, 0.7},
        {"Flagged", std::nullopt, std::monostate{}},
    };
    auto rows = action_item_rows("s1", items);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].action_summary, "Draft the agenda");
    EXPECT_EQ(rows[0].evidence_quote, "the agenda");
    EXPECT_DOUBLE_EQ(rows[0].confidence, 0.9);
    EXPECT_EQ(rows[1].action_summary, "Email the client");
    EXPECT_DOUBLE_EQ(rows[1].confidence, 1.0);
    EXPECT_EQ(rows[2].action_summary, "Call Dana");
    EXPECT_NE(rows[0].id, rows[1].id);
    for (const auto& r : rows) {
        EXPECT_EQ(r.session_id, "s1");
        EXPECT_EQ(r.status, "pending");
    }
}

TEST(ActionItemTranscript, StopsAfterTheTurnThatReachesTheLimit) {
    // Speakers alternate, so every row is its own turn of 1,002 bytes ("Speaker N: " + text +
    // "\n"); the 50th turn brings the text to 50,100 bytes and is the last one.
    std::vector<db::TranscriptSegment> rows;
    for (int i = 0; i < 60; ++i) {
        db::TranscriptSegment s;
        s.sequence_number = i;
        s.speaker = i % 2 ? "Speaker 2" : "Speaker 1";
        s.speaker_index = i % 2 ? 2 : 1;
        s.text = std::string(990, 'a');
        s.start_time_seconds = i;
        s.end_time_seconds = i + 0.5;
        rows.push_back(s);
    }
    const auto text = build_action_item_transcript(rows);
    EXPECT_EQ(text.size(), 50 * 1002 + std::string_view("…(transcript truncated)\n").size());
    EXPECT_TRUE(text.ends_with(std::string(990, 'a') + "\n…(transcript truncated)\n"));

    rows.resize(3);
    rows[1].speaker = "";
    EXPECT_EQ(build_action_item_transcript(rows).find("\nSpeaker: "), std::size_t{1001});
}

}  // namespace
}  // namespace qv::meeting
