// Action items from model replies: reading one value, and keeping it as the session's open
// commitment on a real listener.db, without duplicates and without overriding the user.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/commitments.h"
#include "db/people.h"
#include "meeting/meeting_action_items.h"
#include "meeting_fixture.h"

namespace qv::meeting {
namespace {

using nlohmann::json;

// One value from a model reply and the item it should give; an empty `want` means the value yields
// no item at all. The name becomes part of the test's name, so it has to be unique in the suite
// and free of blanks and punctuation other than the underscore.
struct ParseCase {
    const char* name;
    json value;
    std::optional<MeetingActionItem> want;
};

class ParseActionItem : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseActionItem, ReadsOneValue) {
    EXPECT_EQ(parse_meeting_action_item(GetParam().value), GetParam().want);
}

// Builds the expected item as well as the input for the store tests. Deadline, priority and
// evidence keep their defaults, and the confidence of 0.0 is what a reply without a usable
// confidence must give.
MeetingActionItem item(std::string task, double confidence = 0.0, std::optional<std::string> assignee = std::nullopt) {
    return {.task = std::move(task), .assignee_name = std::move(assignee), .confidence = confidence};
}

// The first key present settles a field, even when its value is unusable: a null task beside a
// good description gives no item, and an assignee_name of 3 leaves the item unassigned although
// owner says Dana. Confidence is held to 0 to 1, so 1.5 becomes 1.0 and -0.2 becomes 0.0, while
// the text "0.9" counts as 0.0. A line loses repeated checkboxes as well as its outer blanks.
INSTANTIATE_TEST_SUITE_P(
    Meeting, ParseActionItem,
    ::testing::Values(
        ParseCase{"checkbox_line", "  - [ ]- [ ]  Send the deck ", item("Send the deck")},
        ParseCase{"bare_checkbox", "- [ ]  ", std::nullopt},
        ParseCase{"full_object",
                  json{{"task", " Send the deck "}, {"assignee_name", " Dana "}, {"deadline", "Friday"},
                       {"priority", "high"}, {"evidence", "I'll send it"}, {"confidence", 0.9}},
                  MeetingActionItem{.task = "Send the deck", .assignee_name = "Dana", .deadline = "Friday",
                                    .priority = "high", .evidence = "I'll send it", .confidence = 0.9}},
        ParseCase{"null_task_beside_description", json{{"task", nullptr}, {"description", "Send the deck"}},
                  std::nullopt},
        ParseCase{"description_then_action", json{{"description", "Book the room"}, {"action", "ignored"}},
                  item("Book the room")},
        ParseCase{"blank_task", json{{"task", "  "}}, std::nullopt},
        ParseCase{"text_only", json{{"text", "Send the deck"}}, std::nullopt},
        ParseCase{"confidence_above_one", json{{"task", "t"}, {"confidence", 1.5}}, item("t", 1.0)},
        ParseCase{"confidence_below_zero", json{{"task", "t"}, {"confidence", -0.2}}, item("t", 0.0)},
        ParseCase{"confidence_as_text", json{{"task", "t"}, {"confidence", "0.9"}}, item("t", 0.0)},
        ParseCase{"integer_confidence", json{{"task", "t"}, {"confidence", 1}}, item("t", 1.0)},
        ParseCase{"assignee_word_unassigned", json{{"task", "t"}, {"assignee", "UNassigned"}}, item("t")},
        ParseCase{"assignee_word_null", json{{"task", "t"}, {"owner", "NULL"}}, item("t")},
        ParseCase{"assignee_not_text_ends_search", json{{"task", "t"}, {"assignee_name", 3}, {"owner", "Dana"}},
                  item("t")},
        ParseCase{"owner_when_no_other", json{{"task", "t"}, {"owner", "Lee"}}, item("t", 0.0, "Lee")},
        ParseCase{"number", json(4), std::nullopt},
        ParseCase{"array", json::array({"task"}), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct StoreActionItem : ::testing::Test {
    test::MeetingDb m;
    // A reference into `m`, so `m` has to stay declared above it.
    db::Database& db = m.db;
    void SetUp() override { m.session("s1"); }

    // Reads the session afresh on each call, completed commitments included, so rows fetched
    // before a later store don't show its effect.
    std::vector<json> commitments() { return *db::get_session_commitments(db, "s1", std::nullopt); }
    std::int64_t people() { return m.count("SELECT COUNT(*) FROM people"); }
};

// Takes a line through the parser and then the store. Without an assignee the owner column holds
// the word "Unassigned", while assignee and its source stay null.
TEST_F(StoreActionItem, ACheckboxLineBecomesAnOpenUnassignedCommitment) {
    auto parsed = parse_meeting_action_item("- [ ] Send the deck");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(store_meeting_action_item(db, "s1", *parsed));
    auto rows = commitments();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["type"], "action_item");
    EXPECT_EQ(rows[0]["status"], "open");
    EXPECT_EQ(rows[0]["owner"], "Unassigned");
    EXPECT_EQ(rows[0]["description"], "Send the deck");
    EXPECT_EQ(rows[0]["assignee"], nullptr);
    EXPECT_EQ(rows[0]["assignee_source"], nullptr);
    EXPECT_EQ(people(), 0);
}

TEST_F(StoreActionItem, TheAssigneeIsTrustedFromSevenTenthsOn) {
    EXPECT_TRUE(store_meeting_action_item(db, "s1", item("Unsure task", 0.69, "Dana")));
    EXPECT_EQ(people(), 0) << "below the threshold no person is touched";
    EXPECT_TRUE(store_meeting_action_item(db, "s1", item("Sure task", 0.7, "Dana")));
    auto rows = commitments();
    ASSERT_EQ(rows.size(), 2u);
    // The rows are told apart by description, so the test doesn't depend on the order the query
    // returns them in.
    const auto& sure = rows[0]["description"] == "Sure task" ? rows[0] : rows[1];
    const auto& unsure = rows[0]["description"] == "Sure task" ? rows[1] : rows[0];
    EXPECT_EQ(unsure["owner"], "Unassigned");
    auto dana = db::find_person_id_by_name(db, "Dana");
    // The outer value says the lookup worked and the inner one that a person was found; both must
    // hold before the double dereference below.
    ASSERT_TRUE(dana && *dana) << "exactly 0.7 creates the person";
    EXPECT_EQ(sure["owner"], "Dana");
    EXPECT_EQ(sure["assignee"], "Dana");
    EXPECT_EQ(sure["assignee_person_id"], **dana);
    EXPECT_EQ(sure["assignee_source"], "ai");
    EXPECT_DOUBLE_EQ(sure["assignee_confidence"].get<double>(), 0.7);
}

// Matching ignores case and outer blanks, so "  SEND the DECK  " meets the open "Send the deck"
// and adds no row.
TEST_F(StoreActionItem, TheSameTaskIsStoredOncePerOpenDescription) {
    EXPECT_TRUE(store_meeting_action_item(db, "s1", item("Send the deck")));
    EXPECT_FALSE(store_meeting_action_item(db, "s1", item("  SEND the DECK  ")));
    ASSERT_EQ(commitments().size(), 1u);
    // Completing the row takes it out of the matching, which lets the same words be stored again
    // as a second row.
    ASSERT_TRUE(db::resolve_commitment(db, commitments()[0]["id"].get<std::string>(), "s1"));
    EXPECT_TRUE(store_meeting_action_item(db, "s1", item("Send the deck"))) << "a completed one does not count";
    EXPECT_EQ(commitments().size(), 2u);
}

TEST_F(StoreActionItem, AMatchKeepsTheUsersAssigneeAndFillsABlankOne) {
    ASSERT_TRUE(store_meeting_action_item(db, "s1", item("User task")));
    ASSERT_TRUE(store_meeting_action_item(db, "s1", item("Blank task")));
    auto rows = commitments();
    const std::string user_id = (rows[0]["description"] == "User task" ? rows[0] : rows[1])["id"];
    ASSERT_TRUE(db::upsert_person(db, "p-lee", "Lee", std::nullopt, std::nullopt, "s1"));
    ASSERT_TRUE(db::update_commitment_assignee(db, user_id, "p-lee", "Lee"));

    // 0.95 is well above the threshold, so only the assignee the user chose keeps Dana out of this
    // row.
    EXPECT_FALSE(store_meeting_action_item(db, "s1", item("user task", 0.95, "Dana")));
    // False means that no row was added, not that nothing changed: this call fills in the missing
    // assignee of the row it matched.
    EXPECT_FALSE(store_meeting_action_item(db, "s1", item("blank task", 0.95, "Dana")));

    auto user = **db::get_commitment_by_id(db, user_id);
    EXPECT_EQ(user["assignee"], "Lee");
    EXPECT_EQ(user["assignee_source"], "user");
    for (const auto& row : commitments()) {
        if (row["description"] != "Blank task") continue;
        EXPECT_EQ(row["assignee"], "Dana");
        EXPECT_EQ(row["owner"], "Dana");
        EXPECT_EQ(row["assignee_source"], "ai");
        EXPECT_EQ(row["description"], "Blank task") << "the description of a match never changes";
    }
}

}  // namespace
}  // namespace qv::meeting
