#include "db/local_scope.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/hash.h"
#include "db/database.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

using Keys = std::pair<std::string, std::string>;

struct ScopeTest : ::testing::Test {
    test::TempDir dir{"db-scope"};
    Database db = test::open_db(dir.path());

    // Both stored keys, "-" for a missing one.
    std::pair<std::string, std::string> stored() {
        auto get = [&](std::string_view key) {
            auto v = db.query_one("SELECT value FROM user_profile WHERE key = ?1", {key},
                                  [](const Statement& r) { return r.text(0); });
            return v.value().value_or("-");
        };
        return {get(kActiveScopeKey), get(kActiveEmailKey)};
    }
};

TEST(LocalScopeEmail, NormalisesSurroundingSpaceAndAsciiCapitalsOnly) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"  Alice@Example.COM ", "alice@example.com"},
        {"\t\nbob@x.io\r\n", "bob@x.io"},
        {"\xC2\xA0" "carol@x.io" "\xE3\x80\x80", "carol@x.io"},   // no-break and ideographic spaces
        {"\xC3\x89VE@X.COM", "\xC3\x89ve@x.com"},                   // É is outside A-Z: kept
        {"a b@x", "a b@x"},                                          // inner space kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_account_email(c.in), c.want);
    }
    EXPECT_NE(local_scope_for_email("\xC3\x89ve@x.com").value(), local_scope_for_email("\xC3\xA9ve@x.com").value());
    EXPECT_EQ(local_scope_for_email("@").value(), "account:" + sha256_hex("@"));
}

TEST_F(ScopeTest, NoAccountMeansLegacy) {
    EXPECT_EQ(db.active_local_scope().value(), std::nullopt);
    EXPECT_EQ(db.current_local_scope().value(), "local_legacy");
}

TEST_F(ScopeTest, SettingAnAccountStoresItsDigestAndAddress) {
    auto scope = db.set_active_local_account("  Alice@Example.COM ");
    ASSERT_TRUE(scope) << scope.error().message();
    EXPECT_TRUE(std::regex_match(*scope, std::regex("account:[0-9a-f]{64}"))) << *scope;
    EXPECT_EQ(*scope, "account:" + sha256_hex("alice@example.com"));
    EXPECT_EQ(stored(), Keys(*scope, "alice@example.com"));
    EXPECT_EQ(db.active_local_scope().value(), *scope);
    EXPECT_EQ(db.current_local_scope().value(), *scope);

    // The same account typed plainly is the same scope; another handle sees it at once.
    EXPECT_EQ(db.set_active_local_account("alice@example.com").value(), *scope);
    Database other = test::open_db(dir.path());
    EXPECT_EQ(other.current_local_scope().value(), *scope);

    // A second account overwrites both keys.
    auto bob = db.set_active_local_account("bob@example.com").value();
    EXPECT_NE(bob, *scope);
    EXPECT_EQ(stored(), Keys(bob, "bob@example.com"));
    EXPECT_EQ(other.current_local_scope().value(), bob);
}

TEST_F(ScopeTest, InvalidAddressesChangeNothing) {
    auto scope = db.set_active_local_account("alice@example.com").value();
    for (const char* bad : {"", "   ", "no-at", " \xC2\xA0 "}) {
        SCOPED_TRACE(bad);
        auto r = db.set_active_local_account(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "valid email is required for local account scope");
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(stored(), Keys(scope, "alice@example.com"));
    }
}

TEST_F(ScopeTest, ClearingReturnsToLegacy) {
    ASSERT_TRUE(db.set_active_local_account("alice@example.com"));
    ASSERT_TRUE(db.clear_active_local_account());
    EXPECT_EQ(stored(), Keys("-", "-"));
    EXPECT_EQ(db.current_local_scope().value(), "local_legacy");
    EXPECT_TRUE(db.clear_active_local_account());   // nothing to delete is fine
}

TEST_F(ScopeTest, BlankStoredScopeReadsAsNone) {
    for (const char* blank : {"", "   ", "\t\n"}) {
        SCOPED_TRACE(blank);
        ASSERT_TRUE(db.execute("INSERT OR REPLACE INTO user_profile (key, value) VALUES (?1, ?2)",
                               {kActiveScopeKey, blank}));
        EXPECT_EQ(db.active_local_scope().value(), std::nullopt);
        EXPECT_EQ(db.current_local_scope().value(), "local_legacy");
    }
    // Anything else is returned exactly as stored.
    ASSERT_TRUE(db.execute("UPDATE user_profile SET value = ' account:x ' WHERE key = ?1", {kActiveScopeKey}));
    EXPECT_EQ(db.current_local_scope().value(), " account:x ");
}

// A failed read must fail the scoped operation, not quietly switch it to the legacy scope.
TEST_F(ScopeTest, UnreadableScopeIsAnErrorNotLegacy) {
    ASSERT_TRUE(db.execute("INSERT INTO user_profile (key, value) VALUES (?1, ?2)",
                           {kActiveScopeKey, as_blob("account:1")}));
    auto active = db.active_local_scope();
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().message(), "column 0 (value): expected TEXT, found BLOB");
    EXPECT_FALSE(db.current_local_scope());

    ASSERT_TRUE(db.execute("DELETE FROM user_profile"));
    db.inject_fault({.sql_contains = "FROM user_profile", .code = 5, .message = "database is locked"});
    auto busy = db.current_local_scope();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), ErrorKind::Busy);
}

TEST_F(ScopeTest, ScopeAndAddressAreWrittenTogether) {
    auto alice = db.set_active_local_account("alice@example.com").value();
    db.inject_fault({.sql_contains = "INSERT INTO user_profile", .skip = 1});   // the address write
    auto r = db.set_active_local_account("bob@example.com");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "disk I/O error");
    EXPECT_EQ(stored(), Keys(alice, "alice@example.com"));
}

}  // namespace
}  // namespace qv::db
