/*
 * Checks how briefing cards are stored, listed and dismissed within a session. Adding a card first
 * compares its headline with the session's active cards and answers Stored or Duplicate, so most
 * tests add twice and look at the second answer. Dismissing takes a card out of both the list and
 * the comparison. The parameterised suite covers the prefix rule, and the last tests cover foreign
 * sessions and failing statements.
 */
#include "db/cards.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "meeting_fixture.h"

namespace qv::db {
namespace {

struct CardsTest : ::testing::Test, test::MeetingDb {
    int next_id = 0;
    CardsTest() { session("s1"); }
    Result<CardAdded> add(std::string_view headline, std::string_view session_id = "s1") {
        // The counter advances on each call, even when the card turns out to be a duplicate or is
        // refused, so ids follow the number of calls and not the number of rows.
        return add_briefing_card(db, {.id = fmt::format("c{}", ++next_id),
                                      .session_id = std::string(session_id),
                                      .type = "suggest",
                                      .headline = std::string(headline)});
    }
    std::vector<std::string> headlines(std::string_view session_id = "s1") {
        std::vector<std::string> out;
        auto cards = get_active_cards(db, session_id).value();
        for (const auto& c : cards) out.push_back(c["headline"].get<std::string>());
        return out;
    }
};

TEST_F(CardsTest, SameHeadlineStoredOnceUntilDismissed) {
    EXPECT_EQ(add("Ask about the renewal date").value(), CardAdded::Stored);
    EXPECT_EQ(add("Ask about the renewal date").value(), CardAdded::Duplicate);
    EXPECT_EQ(count("SELECT COUNT(*) FROM briefing_cards"), 1);
    // The second add used up the id c2 without storing a row, so c1 is the one active card here
    // and the next one stored is c3.
    ASSERT_TRUE(dismiss_card(db, "c1"));
    EXPECT_TRUE(headlines().empty());
    EXPECT_EQ(add("Ask about the renewal date").value(), CardAdded::Stored);
    EXPECT_EQ(headlines(), std::vector<std::string>{"Ask about the renewal date"});
    // Another session has its own cards.
    session("s2");
    EXPECT_EQ(add("Ask about the renewal date", "s2").value(), CardAdded::Stored);
}

struct PrefixCase {
    const char* name;
    std::string existing;
    std::string added;
    CardAdded want;
};

// googletest finds this by argument lookup and prints the case name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

class CardPrefix : public CardsTest, public ::testing::WithParamInterface<PrefixCase> {};

// The new headline is cut to its first forty characters and an active headline must start with
// that. The rule is therefore one-sided: "Follow up with Dana" is a duplicate of a longer headline
// beginning that way, but not of the shorter "Follow up".
TEST_P(CardPrefix, DuplicateWhenAnActiveHeadlineStartsWithTheFirstFortyCharacters) {
    // Fatal, because without the first card the second answer would mean nothing.
    ASSERT_EQ(add(GetParam().existing).value(), CardAdded::Stored);
    EXPECT_EQ(add(GetParam().added).value(), GetParam().want);
}

const std::string kForty = "Remind Dana that the Q3 budget is frozen";  // 40 characters

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Case folding covers ASCII alone, so the two spellings that start with a capital and a small U
// umlaut count as different. Their literals are split after the escape because the following "be"
// are hex digits and would be read as part of it. The case names become test names, so they must
// be unique and use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cards, CardPrefix,
    ::testing::Values(
        PrefixCase{"new_is_leading_part_of_existing", "Follow up with Dana about the renewal terms",
                   "Follow up with Dana", CardAdded::Duplicate},
        PrefixCase{"existing_is_leading_part_of_new", "Follow up", "Follow up with Dana", CardAdded::Stored},
        PrefixCase{"same_first_forty_then_differ", kForty + " until October", kForty + " for good",
                   CardAdded::Duplicate},
        PrefixCase{"differ_within_forty", kForty, "Remind Lee that the Q3 budget is frozen", CardAdded::Stored},
        PrefixCase{"ascii_case_ignored", "BUDGET REVIEW", "budget review", CardAdded::Duplicate},
        PrefixCase{"other_case_kept",
                   "\xC3\x9C"
                   "ber pricing",
                   "\xC3\xBC"
                   "ber pricing",
                   CardAdded::Stored},
        PrefixCase{"percent_is_literal", "Revenue grew", "%", CardAdded::Stored},
        PrefixCase{"percent_matches_itself", "50% of churn is onboarding", "50% of churn", CardAdded::Duplicate},
        PrefixCase{"underscore_is_literal", "Q3 plan", "Q_ plan", CardAdded::Stored},
        // 40 two-byte characters: the prefix counts characters, not bytes.
        PrefixCase{"characters_not_bytes", repeat("\xC3\xA9", 40) + "a", repeat("\xC3\xA9", 40) + "b",
                   CardAdded::Duplicate}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardsTest, CardObjectKeysAndNewestFirst) {
    ASSERT_EQ(add_briefing_card(db, {.id = "full",
                                     .session_id = "s1",
                                     .type = "commitment",
                                     .headline = "Dana owes the numbers",
                                     .detail = "By Friday",
                                     .triggered_by = "numbers by Friday",
                                     .timestamp_seconds = 93.5,
                                     .segment_seq = 17})
                  .value(),
              CardAdded::Stored);
    ASSERT_TRUE(add("Second card"));
    ASSERT_TRUE(add("Third card"));
    exec("UPDATE briefing_cards SET segment_seq = 'seventeen' WHERE id = 'c2'");
    auto cards = get_active_cards(db, "s1").value();
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0]["headline"], "Third card");
    EXPECT_EQ(cards[1]["segment_seq"], nullptr);  // unreadable reads as null
    // nlohmann::json keeps object keys sorted, which makes the dump stable enough to compare as
    // text. The creation time comes from the database clock, so it is taken from the card itself.
    EXPECT_EQ(cards[2].dump(), fmt::format(R"({{"created_at":"{}","depth":null,"detail":"By Friday",)"
                                           R"("headline":"Dana owes the numbers","id":"full",)"
                                           R"("segment_seq":17,"timestamp_seconds":93.5,)"
                                           R"("triggered_by":"numbers by Friday","type":"commitment"}})",
                                           cards[2]["created_at"].get<std::string>()));
}

TEST_F(CardsTest, AnotherScopesSessionLooksMissing) {
    session("theirs", test::kOtherScope);
    // Inserted with SQL because add_briefing_card refuses a session of another scope.
    exec("INSERT INTO briefing_cards (id, session_id, type, headline) VALUES ('their-card', 'theirs', 'suggest', 'x')");
    for (const char* missing : {"theirs", "no-such-session"}) {
        auto r = add("Anything", missing);
        ASSERT_FALSE(r);
        // A session of another scope and one that does not exist give the same message, so a
        // caller cannot tell them apart.
        EXPECT_EQ(r.error().message(), fmt::format("Session not found: {}", missing));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM briefing_cards"), 1);
    EXPECT_TRUE(get_active_cards(db, "theirs").value().empty());
    // Dismissing reports success even when it changes nothing; the last check shows that the
    // foreign card is still active.
    EXPECT_TRUE(dismiss_card(db, "their-card"));
    EXPECT_TRUE(dismiss_card(db, "no-such-card"));
    EXPECT_EQ(count("SELECT dismissed FROM briefing_cards"), 0);
}

TEST_F(CardsTest, AFailedDuplicateCountStillStoresTheCard) {
    ASSERT_EQ(add("Same").value(), CardAdded::Stored);
    db.inject_fault({.sql_contains = "SELECT COUNT(*) FROM briefing_cards"});
    // Without the fault this would be Duplicate. When the comparison fails, the card is kept at
    // the risk of a double instead of being lost.
    EXPECT_EQ(add("Same").value(), CardAdded::Stored);
    EXPECT_EQ(count("SELECT COUNT(*) FROM briefing_cards"), 2);
    // An id already taken is the insert's error.
    auto r = add_briefing_card(db, {.id = "c1", .session_id = "s1", .type = "suggest", .headline = "Other"});
    ASSERT_FALSE(r);
    EXPECT_EQ(primary_code(r.error()), kSqliteConstraint);
}

}  // namespace
}  // namespace qv::db
