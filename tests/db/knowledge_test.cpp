#include "db/knowledge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "meeting_fixture.h"

namespace qv::db {
namespace {

struct KnowledgeTest : ::testing::Test, test::MeetingDb {
    void item(std::string_view id, std::string_view content, std::optional<std::string> entity = std::nullopt) {
        ASSERT_TRUE(add_knowledge(
            db, {.id = std::string(id), .type = "fact", .content = std::string(content), .entity = std::move(entity)}));
    }
    std::vector<std::string> found(std::string_view text) {
        std::vector<std::string> out;
        auto items = get_knowledge_for_entity(db, text).value();
        for (const auto& k : items) out.push_back(k["id"].get<std::string>());
        return out;
    }
};

TEST_F(KnowledgeTest, ReplacingAnIdResetsItAndMovesItToTheFront) {
    ASSERT_TRUE(add_knowledge(db, {.id = "k1",
                                   .session_id = "s1",
                                   .type = "decision",
                                   .content = "Ship on Friday",
                                   .entity = "Acme",
                                   .people = "Dana, Lee",
                                   .source_quote = "let's ship Friday"}));
    item("k2", "Budget is 40k", "Acme");
    exec("UPDATE knowledge SET created_at = '2001-01-01 00:00:00', contradicts = 'k0' WHERE id = 'k1'");
    exec("UPDATE knowledge SET created_at = '2001-02-01 00:00:00' WHERE id = 'k2'");
    EXPECT_EQ(found("Acme"), (std::vector<std::string>{"k2", "k1"}));

    auto k1 = get_knowledge_for_entity(db, "Friday").value().at(0);
    EXPECT_EQ(k1.dump(), R"({"confidence":1.0,"content":"Ship on Friday","contradicts":"k0",)"
                         R"("created_at":"2001-01-01 00:00:00","entity":"Acme","id":"k1","people":"Dana, Lee",)"
                         R"("session_id":"s1","source_quote":"let's ship Friday","type":"decision"})");

    item("k1", "Ship on Monday", "Acme");
    EXPECT_EQ(found("Acme"), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(text("SELECT COALESCE(contradicts, 'NULL') || '|' || (created_at > '2001-02-01') FROM knowledge "
                   "WHERE id = 'k1'"),
              "NULL|1");
    EXPECT_EQ(get_all_knowledge_summary(db, 1).value(),
              (std::vector<KnowledgeSummary>{{"fact", "Ship on Monday", "Acme"}}));
}

TEST_F(KnowledgeTest, SearchMatchesEntityOrContentLiterally) {
    item("caps", "ACME signed the contract");
    item("ent", "Renewal pending", "acme corp");
    item("pct", "Churn fell 50% this quarter");
    item("digits", "Sold 5000 units");
    item("under", "Use snake_case keys");
    item("other", "Use snakeXcase keys");
    exec("UPDATE knowledge SET created_at = '2026-01-0' || rowid || ' 00:00:00'");
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"acme", {"ent", "caps"}},  // ASCII case ignored; a NULL entity still matches by content
        {"50%", {"pct"}},          {"snake_case", {"under"}}, {"%", {"pct"}}, {"\xC3\xA9", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(found(c.text), c.want);
    }
}

TEST_F(KnowledgeTest, EmptySearchGivesTheTwentyNewest) {
    for (int i = 1; i <= 25; ++i) item(fmt::format("k{:02}", i), "something");
    exec("UPDATE knowledge SET created_at = datetime('2026-01-01', '+' || rowid || ' minutes')");
    auto all = found("");
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all.front(), "k25");
    EXPECT_EQ(all.back(), "k06");
}

TEST_F(KnowledgeTest, SummaryListsTriplesAndSkipsWhatItCannotRead) {
    item("k1", "No entity here");
    item("k2", "Has one", "Acme");
    item("k3", "Unreadable confidence", "Acme");
    exec("UPDATE knowledge SET confidence = NULL WHERE id = 'k3'");
    exec("UPDATE knowledge SET created_at = '2026-01-0' || rowid || ' 00:00:00'");
    EXPECT_EQ(
        get_all_knowledge_summary(db, 50).value(),
        (std::vector<KnowledgeSummary>{
            {"fact", "Unreadable confidence", "Acme"}, {"fact", "Has one", "Acme"}, {"fact", "No entity here", ""}}));
    EXPECT_TRUE(get_all_knowledge_summary(db, 0).value().empty());
    EXPECT_EQ(found("Acme"), std::vector<std::string>{"k2"});  // a NULL confidence is skipped
}

}  // namespace
}  // namespace qv::db
