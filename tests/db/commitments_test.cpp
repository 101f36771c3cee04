/*
 * Checks the life of a commitment: added to a session, listed by status, resolved, marked as mine
 * and assigned to a person. The list calls leave out unreadable rows and the mine key, while the
 * single read returns the full object or an error, so many tests write through one call and
 * confirm through get_commitment_by_id. Adding an existing id again starts the commitment afresh.
 */
#include "db/commitments.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "meeting_fixture.h"

namespace qv::db {
namespace {

struct CommitmentsTest : ::testing::Test, test::MeetingDb {
    void add(std::string_view id, std::string_view session_id = "s1") {
        ASSERT_TRUE(add_commitment_with_assignment(db, {.id = std::string(id),
                                                        .session_id = std::string(session_id),
                                                        .type = "action_item",
                                                        .owner = "Dana",
                                                        .description = "Send the numbers",
                                                        .assignee = "Dana",
                                                        .assignee_source = "ai",
                                                        .assignee_confidence = 0.8}));
    }
    static std::vector<std::string> ids(const std::vector<nlohmann::json>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r["id"].get<std::string>());
        return out;
    }
};

TEST_F(CommitmentsTest, ListsByStatusNewestFirst) {
    add("c1");
    add("c2");
    add("c3", "s2");
    ASSERT_TRUE(resolve_commitment(db, "c2", "s1"));
    // Resolving an unknown id succeeds and changes nothing, unlike the mine and assignee updates,
    // which fail.
    ASSERT_TRUE(resolve_commitment(db, "no-such-commitment", std::nullopt));
    // The adds can fall within the same second, so each row gets its own day from its rowid: c1
    // becomes 2026-01-01, c3 2026-01-03. The pattern gives a valid date for rowids 1 to 9.
    exec("UPDATE commitments SET created_at = '2026-01-0' || rowid || ' 00:00:00'");

    EXPECT_EQ(ids(get_commitments(db, std::nullopt).value()), (std::vector<std::string>{"c3", "c2", "c1"}));
    EXPECT_EQ(ids(get_commitments(db, "open").value()), (std::vector<std::string>{"c3", "c1"}));
    EXPECT_EQ(ids(get_session_commitments(db, "s1", std::nullopt).value()), (std::vector<std::string>{"c2", "c1"}));
    EXPECT_EQ(ids(get_session_commitments(db, "s1", "completed").value()), std::vector<std::string>{"c2"});
    // An unknown status is a filter that matches nothing, not an error.
    EXPECT_TRUE(get_session_commitments(db, "s1", "no-such-status").value().empty());

    // Index 1 of the open list is c1, the same commitment that is read singly below: 12 keys here,
    // 13 there, the extra one being mine.
    auto listed = get_commitments(db, "open").value().at(1);
    EXPECT_EQ(listed.size(), 12u);
    EXPECT_FALSE(listed.contains("mine"));
    auto one = get_commitment_by_id(db, "c1").value().value();
    EXPECT_EQ(one.dump(), R"({"assignee":"Dana","assignee_confidence":0.8,"assignee_person_id":null,)"
                          R"("assignee_source":"ai","created_at":"2026-01-01 00:00:00","deadline":null,)"
                          R"("description":"Send the numbers","id":"c1","mine":null,"owner":"Dana",)"
                          R"("session_id":"s1","status":"open","type":"action_item"})");
    // An id that is not found is a successful read holding no value.
    EXPECT_EQ(get_commitment_by_id(db, "nope").value(), std::nullopt);
}

TEST_F(CommitmentsTest, MineSetClearedAndResetByReAdding) {
    add("c1");
    EXPECT_EQ(update_commitment_mine(db, "c1", true).value()["mine"], true);
    EXPECT_EQ(update_commitment_mine(db, "c1", false).value()["mine"], false);
    ASSERT_TRUE(update_commitment_mine(db, "c1", true));
    // The resolving session may differ from the one the commitment belongs to; it is stored in
    // resolved_in_session.
    ASSERT_TRUE(resolve_commitment(db, "c1", "s2"));
    // Backdated so that the timestamp set by adding again differs even when the test runs within
    // one second.
    exec("UPDATE commitments SET created_at = '2026-01-01 00:00:00'");
    add("c1");
    auto c = get_commitment_by_id(db, "c1").value().value();
    EXPECT_EQ(c["status"], "open");
    // Adding again clears the mark to null, meaning undecided, which is distinct from false.
    EXPECT_EQ(c["mine"], nullptr);
    EXPECT_NE(c["created_at"], "2026-01-01 00:00:00");
    EXPECT_EQ(text("SELECT COALESCE(resolved_in_session, 'NULL') FROM commitments"), "NULL");
    EXPECT_EQ(update_commitment_mine(db, "c1", std::nullopt).value()["mine"], nullptr);
}

TEST_F(CommitmentsTest, UserAssignmentTrimsTheNameIntoAssigneeAndOwner) {
    add("c1");
    // An assignment by the user replaces the source "ai" and its confidence of 0.8 with "user" and
    // 1.0. Spaces and the tab at the ends of the name are removed before it is stored.
    auto c = update_commitment_assignee(db, "c1", "person-7", "  Lee Park \t").value();
    EXPECT_EQ(c["assignee"], "Lee Park");
    EXPECT_EQ(c["owner"], "Lee Park");
    EXPECT_EQ(c["assignee_person_id"], "person-7");
    EXPECT_EQ(c["assignee_source"], "user");
    EXPECT_EQ(c["assignee_confidence"], 1.0);

    auto blank = update_commitment_assignee(db, "c1", "person-8", "   ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "assignee name cannot be empty");
    // The blank name is refused before anything is written, so the person id is still that of the
    // earlier assignment.
    EXPECT_EQ(get_commitment_by_id(db, "c1").value().value()["assignee_person_id"], "person-7");
}

TEST_F(CommitmentsTest, UpdatesOfAnUnknownIdFail) {
    auto mine = update_commitment_mine(db, "nope", true);
    auto assignee = update_commitment_assignee(db, "nope", "person-7", "Lee");
    // Pointers let one loop check both results without copying them.
    for (const auto* r : {&mine, &assignee}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().message(), "commitment not found");
    }
}

TEST_F(CommitmentsTest, UnreadableRowsAreSkippedInListsAndFailTheSingleRead) {
    add("c1");
    add("c2");
    // SQLite stores this text even in a column meant for numbers, so the value is rejected when it
    // is read, not here.
    exec("UPDATE commitments SET mine = 'yes' WHERE id = 'c2'");
    EXPECT_EQ(ids(get_session_commitments(db, "s1", std::nullopt).value()), std::vector<std::string>{"c1"});
    // Tests for an error: a missing row would have been a success without a value, so the two
    // cases stay distinct.
    EXPECT_FALSE(get_commitment_by_id(db, "c2"));
}

}  // namespace
}  // namespace qv::db
