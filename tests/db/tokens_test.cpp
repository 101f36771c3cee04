/*
 * Exercises storing and reading a segment's decoded tokens against a real database opened in a
 * temporary directory. Tests write through one of the two replace calls, then read back through
 * get_segment_tokens or count rows directly. Raw UPDATE statements put rows into states the
 * writers are not asked to produce, and injected faults stop a replace partway to show that it is
 * all or nothing.
 */
#include "db/tokens.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/database.h"
#include "db/sessions.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

struct TokensTest : ::testing::Test {
    test::TempDir dir{"db-tokens"};
    // Declared after dir because it opens inside that directory; members are destroyed in reverse
    // order, so the database goes before its directory.
    Database db = test::open_db(dir.path());

    void SetUp() override { ASSERT_TRUE(create_session(db, "sess", "Meeting")); }

    // "index:start-end text" of the row's stored tokens.
    std::vector<std::string> stored(std::int64_t segment_id) {
        std::vector<std::string> out;
        auto tokens = get_segment_tokens(db, "sess", segment_id).value();
        for (const auto& t : tokens) {
            // Whole numbers print without a decimal point, so 2.0 appears as "2". Nothing
            // separates the end from the text because token texts bring their own leading space.
            out.push_back(fmt::format("{}:{}-{}{}", t.token_index, t.t_start, t.t_end, t.token_text));
        }
        return out;
    }
};

TEST_F(TokensTest, EndsThatDoNotFollowTheStartAreCorrected) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<DecodedToken> tokens;
        std::vector<std::string> want;
    };
    // An end is kept when it is greater than its start; otherwise it becomes the next token's
    // start, or the token's own start if it is last. So " b" at 0.9-0.9 ends at 1.2, and the last
    // token " c" at 1.2-1.0 ends at 1.2. NaN fails the comparison and takes the same path. The
    // borrowed start is not compared again, which is why " p" may end at 2.5 before it starts at
    // 3.
    const Case cases[] = {
        {"equal and backwards ends take the next start",
         {{" a", 0.5, 0.9, 0.9f}, {" b", 0.9, 0.9, 0.9f}, {" c", 1.2, 1.0, 0.9f}},
         {"0:0.5-0.9 a", "1:0.9-1.2 b", "2:1.2-1.2 c"}},
        {"a lone zero-length token keeps its start", {{" x", 2.0, 2.0, 0.5f}}, {"0:2-2 x"}},
        {"a NaN end is not after its start", {{" n", 1.0, nan, 0.5f}, {" m", 1.5, 1.75, 0.5f}},
         {"0:1-1.5 n", "1:1.5-1.75 m"}},
        {"the next start is used unchecked", {{" p", 3.0, 2.0, 0.5f}, {" q", 2.5, 2.75, 0.5f}},
         {"0:3-2.5 p", "1:2.5-2.75 q"}},
        {"an empty list clears the row", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeds a row to be replaced; without it the empty-list case would pass even if nothing
        // were deleted.
        ASSERT_TRUE(replace_segment_tokens(db, "sess", 42, std::vector<DecodedToken>{{" old", 0.0, 1.0, 1.0f}}, "x"));
        ASSERT_TRUE(replace_segment_tokens(db, "sess", 42, c.tokens, "live_gap_rescue"));
        EXPECT_EQ(stored(42), c.want);
    }
}

TEST_F(TokensTest, ReplacingTwiceLeavesOneCopyWithTheLaterStamp) {
    std::vector<DecodedToken> tokens = {{" one", 0.0, 0.5, 0.25f}, {" two", 0.5, 1.0, 0.75f}};
    ASSERT_TRUE(replace_segment_tokens(db, "sess", 7, tokens, "live_split"));
    // Forces an old stamp, so the check below can tell a fresh write from a kept row without
    // waiting for the clock.
    ASSERT_TRUE(db.execute("UPDATE segment_tokens SET created_at = 5"));
    ASSERT_TRUE(replace_segment_tokens(db, "sess", 7, tokens, "live_split"));
    ASSERT_TRUE(replace_segment_tokens(db, "sess", 8, tokens, "other row"));
    EXPECT_EQ(test::count_rows(db, "segment_tokens", "segment_id = 7"), 2);
    EXPECT_EQ(test::int_of(db, "SELECT MIN(created_at) FROM segment_tokens WHERE segment_id = 7") > 5, true);
    auto rows = get_segment_tokens(db, "sess", 7).value();
    ASSERT_EQ(rows.size(), 2u);
    // Exact equality works because 0.25 and 0.75 have the same value as float and as double.
    EXPECT_EQ(rows[0], (SegmentTokenRow{0, 0.0, 0.5, " one", 0.25, "live_split"}));
    EXPECT_EQ(rows[1], (SegmentTokenRow{1, 0.5, 1.0, " two", 0.75, "live_split"}));
    // A segment or session without tokens is a successful empty read, not an error.
    EXPECT_TRUE(get_segment_tokens(db, "sess", 9).value().empty());
    EXPECT_TRUE(get_segment_tokens(db, "other", 7).value().empty());
}

TEST_F(TokensTest, RowsAreRenumberedAndKeepTheirOwnSourceAndProbability) {
    std::vector<SegmentTokenRow> rows = {
        {7, 1.0, 1.5, " a", 0.5, "span_atomizer_continuation"},
        {8, 1.5, 1.5, " b", 1.0, std::nullopt},
        {0, 2.0, 2.5, " c", 0.25, "live_split"},
        {1, 2.5, 3.0, " d", 0.125, "live_split"},
    };
    ASSERT_TRUE(replace_segment_token_rows(db, "sess", 3, rows));
    auto back = get_segment_tokens(db, "sess", 3).value();
    ASSERT_EQ(back.size(), 4u);
    for (std::size_t i = 0; i < back.size(); ++i) {
        SCOPED_TRACE(i);
        auto want = rows[i];
        want.token_index = static_cast<std::int32_t>(i);
        // The second row has zero length, so its end moves from 1.5 to the third row's start.
        if (i == 1) want.t_end = 2.0;
        EXPECT_EQ(back[i], want);
    }
    // A stored NULL probability reads as certain.
    ASSERT_TRUE(db.execute("UPDATE segment_tokens SET token_prob = NULL WHERE token_index = 2"));
    EXPECT_EQ(get_segment_tokens(db, "sess", 3).value()[2].token_prob, 1.0);
}

TEST_F(TokensTest, FailedReplaceKeepsThePreviousList) {
    std::vector<DecodedToken> before = {{" kept", 0.0, 0.5, 0.5f}};
    std::vector<DecodedToken> after = {{" a", 1.0, 1.5, 0.5f}, {" b", 1.5, 2.0, 0.5f}};
    ASSERT_TRUE(replace_segment_tokens(db, "sess", 1, before, "live_split"));
    // The skip of 1 lets the first insert through and fails the second, which is why the new list
    // has two tokens. The COMMIT case fails after all the new rows are written.
    for (auto [sql, skip] : {std::pair{"DELETE FROM segment_tokens", 0}, {"INSERT INTO segment_tokens", 1}, {"COMMIT", 0}}) {
        SCOPED_TRACE(sql);
        db.inject_fault({.sql_contains = sql, .skip = skip});
        EXPECT_FALSE(replace_segment_tokens(db, "sess", 1, after, "live_split"));
        // Shows that the injected fault was used up, so the failure came from the intended
        // statement.
        EXPECT_FALSE(db.fault_pending());
        EXPECT_EQ(stored(1), std::vector<std::string>{"0:0-0.5 kept"});
    }
}

TEST_F(TokensTest, ReadFailsOnARowItCannotDecode) {
    ASSERT_TRUE(replace_segment_tokens(db, "sess", 1, std::vector<DecodedToken>{{" a", 0.0, 0.5, 0.5f}}, "x"));
    // This is 2 to the 32nd, too large for a 32-bit index. Cut to 32 bits it would become 0, a
    // plausible index, so the read has to fail instead.
    ASSERT_TRUE(db.execute("UPDATE segment_tokens SET token_index = 4294967296"));
    EXPECT_FALSE(get_segment_tokens(db, "sess", 1));
}

}  // namespace
}  // namespace qv::db
