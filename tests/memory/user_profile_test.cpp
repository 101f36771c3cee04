/*
 * Loads a user profile from settings rows and checks both the fields that come back and the label
 * made from them. Only the exact key names count, values lose their surrounding blanks, and a
 * blank value counts as absent. A failed read is not passed on as an error: the caller gets a
 * default profile and the cause goes to the log.
 */
#include "memory/user_profile.h"

#include <gtest/gtest.h>

#include "db/state.h"
#include "meeting_fixture.h"
#include "support/log_capture.h"

namespace qv::memory {
namespace user_profile_test {

struct UserProfileTest : ::testing::Test, qv::test::MeetingDb {};

TEST_F(UserProfileTest, PicksTheThreeKeysTrimmedAndFallsBackToYou) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> rows;
        UserProfile want;
        std::string label;
    };
    const Case cases[] = {
        {"empty_table", {}, {}, "You"},
        {"blank_name", {{"name", "   "}}, {}, "You"},
        {"capital_key_is_not_the_name", {{"Name", "Ann"}}, {}, "You"},
        {"trimmed",
         {{"name", "  Ann Lee \t"}, {"role", " CFO "}, {"organization", "Acme"}},
         {"Ann Lee", "CFO", "Acme"},
         "Ann Lee"},
        {"other_settings_ignored",
         {{"name", "Ann"}, {"qel.active_local_email", "ann@example.com"}},
         {"Ann", std::nullopt, std::nullopt},
         "Ann"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows of the previous case would otherwise leak in, such as the role "CFO" into the last
        // case, which expects no role.
        exec("DELETE FROM user_profile");
        for (const auto& [key, value] : c.rows) ASSERT_TRUE(db::set_user_profile(db, key, value));
        auto profile = UserProfile::load(db);
        EXPECT_EQ(profile, c.want);
        EXPECT_EQ(profile.display_label(), c.label);
    }
}

TEST_F(UserProfileTest, AFailedReadIsLoggedAndGivesTheDefaults) {
    // The stored name gives the fault something to hide: a read that worked would give "Ann", not
    // "You".
    ASSERT_TRUE(db::set_user_profile(db, "name", "Ann"));
    qv::test::LogCapture log(true);
    db.inject_fault({.sql_contains = "FROM user_profile"});
    auto profile = UserProfile::load(db);
    EXPECT_EQ(profile, UserProfile{});
    EXPECT_EQ(profile.display_label(), "You");
    EXPECT_EQ(log.lines_starting("[user_profile]"),
              std::vector<std::string>{"[user_profile] load failed, using defaults: disk I/O error"});
}

}  // namespace user_profile_test
}  // namespace qv::memory
