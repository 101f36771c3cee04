#include "db/state.h"

#include <gtest/gtest.h>

#include "meeting_fixture.h"

namespace qv::db {
namespace {

struct StateTest : ::testing::Test, test::MeetingDb {};

TEST_F(StateTest, SettingsReadBackAndReplace) {
    EXPECT_EQ(get_setting(db, "active_model"), std::nullopt);
    ASSERT_TRUE(set_setting(db, "active_model", "base.en"));
    ASSERT_TRUE(set_setting(db, "active_model", "small.en"));
    EXPECT_EQ(get_setting(db, "active_model"), "small.en");
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings"), 1);
    // Unreadable reads as unset rather than failing.
    exec("INSERT INTO app_settings (key, value) VALUES ('blob', X'00')");
    EXPECT_EQ(get_setting(db, "blob"), std::nullopt);
}

TEST_F(StateTest, UserProfileRowsComeBackByKeyAsStored) {
    EXPECT_TRUE(get_user_profile(db).value().empty());
    ASSERT_TRUE(set_user_profile(db, "role", "Engineer"));
    exec("UPDATE user_profile SET updated_at = '2001-01-01 00:00:00'");
    ASSERT_TRUE(set_user_profile(db, "role", " Manager "));
    ASSERT_TRUE(set_user_profile(db, "integrations.background_sync_enabled", "true"));
    ASSERT_TRUE(set_user_profile(db, "Name", "Ann"));
    exec("INSERT INTO user_profile (key, value) VALUES ('blob', x'00')");
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(get_user_profile(db).value(),
              (Rows{{"Name", "Ann"}, {"integrations.background_sync_enabled", "true"}, {"role", " Manager "}}));
    EXPECT_NE(text("SELECT updated_at FROM user_profile WHERE key = 'role'"), "2001-01-01 00:00:00");
}

TEST_F(StateTest, ChatHistoryOneRowPerContext) {
    struct Case {
        const char* type;
        std::optional<std::string_view> context_id;
        const char* row_id;
    };
    const Case cases[] = {{"prep", "prep-1", "prep:prep-1"}, {"general", std::nullopt, "general:general"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row_id);
        EXPECT_EQ(load_chat_history(db, c.type, c.context_id), "[]");
        ASSERT_TRUE(save_chat_history(db, c.type, c.context_id, R"([{"role":"user","content":"hi"}])"));
        exec("UPDATE chat_history SET created_at = '2026-01-01 00:00:00' WHERE id = ?1", {c.row_id});
        ASSERT_TRUE(save_chat_history(db, c.type, c.context_id, R"([{"role":"user","content":"hi again"}])"));
        EXPECT_EQ(load_chat_history(db, c.type, c.context_id), R"([{"role":"user","content":"hi again"}])");
        EXPECT_EQ(text(std::string("SELECT created_at || '|' || COALESCE(context_id, 'NULL') FROM chat_history "
                                   "WHERE id = '") + c.row_id + "'"),
                  std::string("2026-01-01 00:00:00|") + (c.context_id ? std::string(*c.context_id) : "NULL"));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_history"), 2);
    // A chat without an id and one with an id do not answer for each other.
    EXPECT_EQ(load_chat_history(db, "prep", std::nullopt), "[]");
    EXPECT_EQ(load_chat_history(db, "general", "general"), "[]");
}

TEST_F(StateTest, UserQuestionsPendingUntilAnsweredOrDismissed) {
    session("s1");
    ASSERT_TRUE(create_user_question(db, "q1", "s1", "speaker_name", "Who is Speaker 2?", "{}"));
    ASSERT_TRUE(create_user_question(db, "q2", "s1", "speaker_name", "Who is Speaker 3?", R"({"speaker":3})"));
    exec("UPDATE user_questions SET created_at = CASE id WHEN 'q1' THEN '2026-12-16 10:00:02' "
         "ELSE '2026-12-16 10:00:01' END");
    auto pending = get_pending_user_questions(db, "s1").value();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0], (UserQuestionRow{"q2", "s1", "speaker_name", "Who is Speaker 3?", R"({"speaker":3})",
                                           "pending", std::nullopt, "2026-12-16 10:00:01", std::nullopt}));

    EXPECT_EQ(update_user_question(db, "q1", "answered", "Dana").value(), true);
    EXPECT_EQ(update_user_question(db, "q2", "answered", "Lee").value(), true);
    EXPECT_EQ(update_user_question(db, "q2", "dismissed", std::nullopt).value(), true);
    EXPECT_EQ(update_user_question(db, "no-such-question", "dismissed", std::nullopt).value(), false);
    EXPECT_TRUE(get_pending_user_questions(db, "s1").value().empty());
    EXPECT_EQ(text("SELECT answer FROM user_questions WHERE id = 'q1'"), "Dana");
    EXPECT_EQ(text("SELECT COALESCE(answer, 'NULL') || '|' || (answered_at IS NOT NULL) FROM user_questions "
                   "WHERE id = 'q2'"),
              "NULL|1");

    for (auto [id, session_id] : {std::pair{"q1", "s1"}, std::pair{"q3", "missing"}}) {
        auto r = create_user_question(db, id, session_id, "k", "p", "{}");
        ASSERT_FALSE(r);
        EXPECT_EQ(primary_code(r.error()), kSqliteConstraint);
    }
}

TEST_F(StateTest, EntityCompletenessDefaultsAndUpserts) {
    EXPECT_EQ(get_entity_completeness(db, "Acme"), (std::pair{0, 0}));
    ASSERT_TRUE(set_entity_completeness(db, "Acme", 40, 3));
    exec("UPDATE entity_completeness SET last_research = '2026-01-01 00:00:00'");
    ASSERT_TRUE(set_entity_completeness(db, "Acme", 55, 0));
    EXPECT_EQ(get_entity_completeness(db, "Acme"), (std::pair{55, 0}));
    EXPECT_NE(text("SELECT last_research FROM entity_completeness"), "2026-01-01 00:00:00");
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_completeness"), 1);
}

TEST_F(StateTest, LiveCursorsNeverMoveBackwards) {
    EXPECT_EQ(get_live_cursor(db, "s1", kLiveCorrectionCursor).value(), std::nullopt);
    struct Step {
        std::int32_t set;
        std::int32_t want;
    };
    for (auto [set, want] : {Step{10, 10}, Step{7, 10}, Step{12, 12}, Step{-1, 12}}) {
        SCOPED_TRACE(set);
        exec("UPDATE live_progress_cursor SET updated_at = '2026-01-01 00:00:00'");
        ASSERT_TRUE(set_live_cursor(db, "s1", kLiveCorrectionCursor, set));
        EXPECT_EQ(get_live_cursor(db, "s1", kLiveCorrectionCursor).value(), want);
        EXPECT_NE(text("SELECT updated_at FROM live_progress_cursor"), "2026-01-01 00:00:00");
    }
    // Kinds are separate, and no session row is needed.
    EXPECT_EQ(get_live_cursor(db, "s1", kReconciledAtStartupCursor).value(), std::nullopt);
    // A cursor stored without a value takes the first one given.
    exec("INSERT INTO live_progress_cursor (session_id, cursor_kind) VALUES ('s2', 'live_correction')");
    EXPECT_EQ(get_live_cursor(db, "s2", kLiveCorrectionCursor).value(), std::nullopt);
    ASSERT_TRUE(set_live_cursor(db, "s2", kLiveCorrectionCursor, 5));
    EXPECT_EQ(get_live_cursor(db, "s2", kLiveCorrectionCursor).value(), 5);
    // A value outside 32 bits is an error, not a cursor.
    exec("UPDATE live_progress_cursor SET last_seq = 5000000000 WHERE session_id = 's2'");
    EXPECT_FALSE(get_live_cursor(db, "s2", kLiveCorrectionCursor));
}

TEST_F(StateTest, FactsOfTodayStartAtUtcMidnight) {
    exec("INSERT INTO facts (id, entity, attribute, value, created_at) VALUES "
         "('midnight', 'Acme', 'hq', 'Oslo', date('now') || ' 00:00:00'), "
         "('before', 'Acme', 'ceo', 'Kim', datetime(date('now'), '-1 seconds')), "
         "('now', 'Beta', 'hq', 'Turku', datetime('now'))");
    EXPECT_EQ(facts_updated_today(db).value(), 2);
}

}  // namespace
}  // namespace qv::db
