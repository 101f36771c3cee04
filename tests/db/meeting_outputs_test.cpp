/*
 * Checks what a meeting leaves in the database: suggestions, highlights, insights and action
 * items. The tests start from one session, s1, write and read through the db functions, and use
 * raw SQL to plant rows or values those calls do not produce, such as fixed creation times. The
 * kinds differ in how they treat a repeated id, a session of another scope and an unreadable row.
 * A rule seen for one kind therefore must not be assumed for another.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/highlights.h"
#include "db/suggestions.h"
#include "meeting_fixture.h"

namespace qv::db {
namespace {

struct OutputsTest : ::testing::Test, test::MeetingDb {
    void SetUp() override { session("s1"); }
    NewSuggestion suggestion(std::string id) {
        return {.id = std::move(id), .session_id = "s1", .suggestion_type = "text_correction", .sequence_number = 4,
                .original_text = "their", .suggested_text = "there", .confidence = 0.9, .reason = "homophone"};
    }
    std::vector<std::string> pending_ids(std::string_view session_id = "s1") {
        std::vector<std::string> out;
        auto pending = get_pending_suggestions(db, session_id).value();
        for (const auto& s : pending) out.push_back(s.id);
        return out;
    }
};

// Of 25 suggestions, s00 to s24, the list holds the 20 latest, newest first: s24 down to s05.
// Resolved rows drop out before the limit applies, so dismissing s24 gives s23 down to s04 and not
// a list of 19.
TEST_F(OutputsTest, PendingSuggestionsAreTheTwentyNewest) {
    std::vector<std::string> newest;
    for (int i = 0; i < 25; ++i) {
        auto id = fmt::format("s{:02}", i);
        ASSERT_TRUE(add_suggestion(db, suggestion(id)));
        exec("UPDATE transcript_suggestions SET created_at = ?1 WHERE id = ?2",
             {fmt::format("2026-12-16 10:00:{:02}", i), id});
        if (i >= 5) newest.insert(newest.begin(), id);
    }
    EXPECT_EQ(pending_ids(), newest);
    // Resolving one of the newest lets an older one in.
    ASSERT_TRUE(resolve_suggestion(db, "s24", "dismissed"));
    // An unknown id matches no row and still counts as success.
    ASSERT_TRUE(resolve_suggestion(db, "no-such-id", "accepted"));
    auto ids = pending_ids();
    EXPECT_EQ(ids.front(), "s23");
    EXPECT_EQ(ids.back(), "s04");
}

// The kind is stored as suggestion_type but written as "type". The session id is left out, and
// optional fields without a value appear as null instead of being dropped.
TEST_F(OutputsTest, SuggestionJsonCarriesTheKindUnderTypeWithSortedKeys) {
    ASSERT_TRUE(add_suggestion(db, {.id = "q1", .session_id = "s1", .suggestion_type = "question",
                                    .confidence = 0.5, .reason = "unclear speaker"}));
    exec("UPDATE transcript_suggestions SET created_at = '2026-12-16 10:00:00'");
    auto pending = get_pending_suggestions(db, "s1").value();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(nlohmann::json(pending[0]).dump(),
              R"({"confidence":0.5,"created_at":"2026-12-16 10:00:00","id":"q1","original_speaker":null,)"
              R"("original_text":null,"reason":"unclear speaker","sequence_number":null,"suggested_speaker":null,)"
              R"("suggested_text":null,"type":"question"})");
}

// A second add under a known id overwrites the row: it is pending again, carries the new text and
// gets a fresh creation time. The count of 1 rules out a second row beside the old one.
TEST_F(OutputsTest, StoringAnAcceptedIdAgainMakesItPendingAnew) {
    ASSERT_TRUE(add_suggestion(db, suggestion("s1-fix")));
    exec("UPDATE transcript_suggestions SET created_at = '2026-01-01 00:00:00'");
    ASSERT_TRUE(resolve_suggestion(db, "s1-fix", "accepted"));
    EXPECT_TRUE(pending_ids().empty());
    auto again = suggestion("s1-fix");
    again.suggested_text = "they're";
    ASSERT_TRUE(add_suggestion(db, again));
    auto pending = get_pending_suggestions(db, "s1").value();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].suggested_text, "they're");
    EXPECT_NE(pending[0].created_at, "2026-01-01 00:00:00");
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_suggestions"), 1);
}

TEST_F(OutputsTest, SuggestionsWithoutAReasonAreNeverListedAndScopeIsNotChecked) {
    ASSERT_TRUE(add_suggestion(db, suggestion("good")));
    exec("INSERT INTO transcript_suggestions (id, session_id, suggestion_type) VALUES ('no-reason', 's1', 'question')");
    // The row with a NULL reason is skipped without failing the read, so "good" still comes back.
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"good"}));
    // No foreign key and no scope: the session id alone selects.
    session("foreign", test::kOtherScope);
    auto theirs = suggestion("theirs");
    theirs.session_id = "foreign";
    ASSERT_TRUE(add_suggestion(db, theirs));
    EXPECT_EQ(pending_ids("foreign"), (std::vector<std::string>{"theirs"}));
}

// h2 is stored second but dated four seconds earlier, so the expected order follows creation time
// and not insert order. A repeated id is refused here, where suggestions and insights overwrite.
TEST_F(OutputsTest, HighlightsListOldestFirstAndFailOnAnUnreadableRow) {
    ASSERT_TRUE(insert_highlight(db, "h1", "s1", "important", "We ship Friday", 12, 14));
    ASSERT_TRUE(insert_highlight(db, "h2", "s1", "question", "Who owns it?", 20, 20));
    exec("UPDATE highlights SET created_at = CASE id WHEN 'h1' THEN '2026-12-16 10:00:05' ELSE '2026-12-16 10:00:01' END");
    EXPECT_EQ(get_highlights(db, "s1").value(),
              (std::vector<HighlightRow>{{"h2", "question", "Who owns it?", 20, 20, "2026-12-16 10:00:01"},
                                         {"h1", "important", "We ship Friday", 12, 14, "2026-12-16 10:00:05"}}));
    auto dup = insert_highlight(db, "h1", "s1", "important", "again", 1, 1);
    ASSERT_FALSE(dup);
    EXPECT_EQ(primary_code(dup.error()), kSqliteConstraint);
    // segment_start stays NULL, and that one row makes the whole read of s1 fail.
    exec("INSERT INTO highlights (id, session_id, type, text, segment_end) VALUES ('h3', 's1', 'x', 'y', 3)");
    EXPECT_FALSE(get_highlights(db, "s1"));
    EXPECT_TRUE(get_highlights(db, "no-such-session").value().empty());
}

// Writing gives the same message for a foreign session as for a missing one. Reading reports no
// error and returns an empty list for a foreign session.
TEST_F(OutputsTest, HighlightsBelongToSessionsOfTheActiveScope) {
    session("foreign", test::kOtherScope);
    auto refused = insert_highlight(db, "h1", "foreign", "important", "theirs", 1, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Session not found: foreign");
    EXPECT_EQ(insert_highlight(db, "h2", "missing", "important", "x", 1, 2).error().message(),
              "Session not found: missing");
    // Planted by SQL because insert_highlight refuses this session; without a stored row the empty
    // list would prove nothing.
    exec("INSERT INTO highlights (id, session_id, type, text, segment_start, segment_end) "
         "VALUES ('h3', 'foreign', 'x', 'y', 1, 2)");
    EXPECT_TRUE(get_highlights(db, "foreign").value().empty());
}

// Storing i1 twice leaves one row with the second text. Confidence returns from the planted 0.2 to
// 1.0 and the creation time changes, so neither is carried over.
TEST_F(OutputsTest, ARepeatedInsightIdReplacesTheRow) {
    ASSERT_TRUE(insert_insight(db, "i1", "s1", "summary", "First take"));
    exec("UPDATE local_insights SET created_at = '2026-01-01 00:00:00', confidence = 0.2");
    ASSERT_TRUE(insert_insight(db, "i1", "s1", "summary", "Second take"));
    auto insights = get_insights(db, "s1").value();
    ASSERT_EQ(insights.size(), 1u);
    EXPECT_EQ(insights[0].content, "Second take");
    EXPECT_NE(insights[0].created_at, "2026-01-01 00:00:00");
    EXPECT_EQ(text("SELECT confidence FROM local_insights"), "1.0");
    // Unreadable rows are left out.
    exec("INSERT INTO local_insights (id, session_id, type, content) VALUES ('bad', 's1', 'x', X'00')");
    // The blob in content makes the row unreadable. Insights skip such a row, where highlights
    // fail the read.
    EXPECT_EQ(get_insights(db, "s1").value().size(), 1u);
}

// The ids are not in alphabetical order and share one creation time, so the result shows that ties
// keep insert order.
TEST_F(OutputsTest, InsightsReadInInsertOrderAndOnlyForSessionsInScope) {
    for (const char* id : {"z-first", "a-second", "m-third"}) ASSERT_TRUE(insert_insight(db, id, "s1", "summary", id));
    exec("UPDATE local_insights SET created_at = '2026-01-01 00:00:00'");   // one run: one second
    const auto rows = get_insights(db, "s1");
    ASSERT_TRUE(rows);
    std::vector<std::string> ids;
    for (const auto& row : *rows) ids.push_back(row.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"z-first", "a-second", "m-third"}));

    session("foreign", test::kOtherScope);
    // Unlike insert_highlight, this accepts a session of another scope; the scope is applied on
    // reading.
    ASSERT_TRUE(insert_insight(db, "theirs", "foreign", "summary", "their meeting"));
    EXPECT_TRUE(get_insights(db, "foreign").value().empty());
    EXPECT_TRUE(get_insights(db, "missing").value().empty());
}

// In the batch a2, a1, a3 the second item clashes with the stored a1, and a2 ahead of it must not
// remain either, so the count stays 1. An empty batch succeeds.
TEST_F(OutputsTest, ActionItemBatchesStoreAllOrNone) {
    auto item = [](std::string id, std::string status = "pending") {
        return LocalActionItemRow{std::move(id), "s1", "Send the deck", std::nullopt, 0.7, std::move(status)};
    };
    ASSERT_TRUE(local_action_items_insert_many(db, {item("a1")}));
    auto dup = local_action_items_insert_many(db, {item("a2"), item("a1"), item("a3")});
    ASSERT_FALSE(dup);
    EXPECT_EQ(primary_code(dup.error()), kSqliteConstraint);
    auto orphan = local_action_items_insert_many(db, {{"a4", "no-session", "x", std::nullopt, 0.1, "pending"}});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(primary_code(orphan.error()), kSqliteConstraint);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_action_items"), 1);
    EXPECT_TRUE(local_action_items_insert_many(db, {}));

    // The failed batch left no a2 or a3 behind, so both ids are free. Pending a1 and done a3 count
    // as active, dismissed a2 does not, which gives 2.
    ASSERT_TRUE(local_action_items_insert_many(db, {item("a2", "dismissed"), item("a3", "done")}));
    EXPECT_EQ(local_action_items_list(db, "s1").value().size(), 3u);
    EXPECT_EQ(local_action_items_count_active(db, "s1").value(), 2);
    EXPECT_EQ(local_action_items_count_active(db, "no-session").value(), 0);

    LocalActionItemRow quoted{"a5", "s1", "Book the room", "I'll book it", 0.5, "pending"};
    EXPECT_EQ(nlohmann::ordered_json(item("a1")).dump(),
              R"({"id":"a1","session_id":"s1","action_summary":"Send the deck","evidence_quote":null,)"
              R"("confidence":0.7,"status":"pending"})");
    EXPECT_EQ(nlohmann::ordered_json(quoted)["evidence_quote"], "I'll book it");
}

}  // namespace
}  // namespace qv::db
