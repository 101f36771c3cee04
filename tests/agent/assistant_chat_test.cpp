// The streamed chat's prompt on a real listener.db: which meetings and which of their lines it
// shows, the knowledge and fact additions, the byte cuts, and the words facts are ranked by.
#include "agent/assistant_chat.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent_fixture.h"
#include "core/text.h"
#include "db/highlights.h"
#include "db/knowledge.h"
#include "db/segments.h"
#include "memory/fact_store.h"

namespace qv::agent::test {
namespace {

struct StreamPromptTest : AgentTest {
    std::string prompt(std::string_view message = "Hi", std::string_view history = "") {
        auto p = stream_chat_prompt(db, message, history);
        EXPECT_TRUE(p) << p.error().message();
        return p.value_or("");
    }
    void rows(std::string_view session, int n) {
        for (int k = 0; k < n; ++k)
            ASSERT_TRUE(db::insert_segment(db, {.session_id = std::string(session),
                                                .sequence_number = k,
                                                .speaker = "Dana",
                                                .speaker_index = 1,
                                                .text = fmt::format("row {}", k),
                                                .start_time = double(k),
                                                .end_time = k + 1.0,
                                                .audio_source = "system"}));
    }
};

TEST_F(StreamPromptTest, NothingStoredLeavesTheFrameAroundTheMessage) {
    EXPECT_EQ(prompt("What now?", "User: a\nAssistant: b\n"),
              "=== Recent Meetings & Insights ===\n\n\nUser: a\nAssistant: b\nUser: What now?");
}

TEST_F(StreamPromptTest, TheNewestTenMeetingsWithInsightsOrTheirFirstRows) {
    for (int k = 0; k < 12; ++k) titled_session(fmt::format("s{:02}", k), fmt::format("Meeting {}", k), k);
    rows("s00", 3);   // the oldest two are left out
    rows("s11", 25);
    rows("s10", 2);
    std::string long_insight = "x";
    for (int k = 0; k < 60; ++k) long_insight += "ab€";   // 301 bytes; bytes 199 to 201 are one €
    ASSERT_TRUE(db::insert_insight(db, "i1", "s10", "decision", long_insight));

    const std::string p = prompt();
    EXPECT_EQ(p.find("Meeting 0 "), std::string::npos);
    std::string first_rows;
    for (int k = 0; k < 10; ++k) first_rows += fmt::format("\n  Dana: row {}", k);
    EXPECT_EQ(p, fmt::format("=== Recent Meetings & Insights ===\n## Meeting 11 (2026-03-01 10:11:00){}\n\n"
                             "## Meeting 10 (2026-03-01 10:10:00)\n  [decision] {}\n\nUser: Hi",
                             first_rows, truncate_utf8(long_insight, 200)));
    EXPECT_EQ(std::string(truncate_utf8(long_insight, 200)).size(), 198u);
}

TEST_F(StreamPromptTest, KnowledgeAndFactsFollowAndTheBlockIsCut) {
    ASSERT_TRUE(db::add_knowledge(db, {.id = "k1", .type = "decision", .content = "Pilot first", .entity = "acme"}));
    memory::LocalFactStore facts(db);
    ASSERT_TRUE(facts.upsert("acme", "budget", "40k", false, "crm", std::nullopt));
    const std::string p = prompt("What is the acme budget?");
    EXPECT_NE(p.find("\n\n\n=== Accumulated Knowledge ===\n[decision] acme: Pilot first\n\n=== Relevant Facts ===\n"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("40k"), std::string::npos);

    titled_session("big", "Big", 1);
    std::string text;
    while (text.size() < 9000) text += "€";
    ASSERT_TRUE(db::insert_insight(db, "i-big", "big", "x", "y"));
    for (int k = 0; k < 60; ++k)
        ASSERT_TRUE(db::insert_insight(db, fmt::format("i{}", k), "big", "note", text.substr(0, 300)));
    const std::string cut = prompt();
    const std::string head = "=== Recent Meetings & Insights ===\n";
    const std::string block = cut.substr(head.size(), cut.size() - head.size() - std::string("\n\nUser: Hi").size());
    EXPECT_LE(block.size(), 8000u);
    EXPECT_GT(block.size(), 7996u);
    EXPECT_TRUE(is_valid_utf8(block));
}

TEST(StreamChatTerms, WordsOfFourBytesOrMoreAtMostEight) {
    EXPECT_EQ(stream_chat_terms("what did we decide about the Q3 budget"),
              (std::vector<std::string>{"what", "decide", "about", "budget"}));
    EXPECT_EQ(stream_chat_terms("aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii"),
              (std::vector<std::string>{"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg", "hhhh"}));
    EXPECT_TRUE(stream_chat_terms("a bc def").empty());
}

}  // namespace
}  // namespace qv::agent::test
