// The commitment commands through the real bridge on a real listener.db: what add stores, the
// lists by status and session, resolving, and the two changes the page makes to one row.
#include <nlohmann/json.hpp>

#include "live_meeting_fixture.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// Rows are made through the command but read back with plain SQL, so a test sees what was stored
// and not only what the reply claims. The helpers report with EXPECT and then return a fallback
// value, so a failure inside one is recorded without ending the test that called it.
struct CommitmentCommandsTest : test::LiveMeetingTest {
    std::string add(json args) {
        // A reply that is not a string marks the test as failed and gives an empty id, which keeps
        // the conversion below from throwing.
        const json id = call_json("add_commitment", args.dump());
        EXPECT_TRUE(id.is_string()) << id;
        return id.is_string() ? id.get<std::string>() : std::string();
    }
    // One stored column of the row: null, a number or text.
    json column(const std::string& id, const char* name) {
        // The column name is formatted into the SQL because a bound parameter can stand for a
        // value but not for an identifier. The id is a value, so it is bound.
        auto value = db().query_one(fmt::format("SELECT {} FROM commitments WHERE id = ?1", name), {id},
                                    [](const db::Statement& row) -> json {
                                        // Null is tested first so that it stays distinct from a
                                        // zero or an empty text. Whatever is neither null nor text
                                        // is read as a real, so a whole number comes back as a
                                        // floating-point one.
                                        if (row.is_null(0)) return nullptr;
                                        if (row.column_type(0) == db::ColumnType::Text) return row.text(0);
                                        return row.real(0);
                                    });
        // Two things can be missing: the outer value if the query failed, the inner one if no row
        // has this id. Both end as JSON null, the same as a null column, and only this expectation
        // tells them apart.
        EXPECT_TRUE(value && *value) << id;
        return value && *value ? **value : json();
    }
    // Keeps the order of the reply, so comparing the result checks sorting as well as membership.
    std::vector<std::string> ids(const json& list) {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(c["id"]);
        return out;
    }
    // For calls that must be refused: any status but 200 will do, and the body is handed back as
    // raw text, not parsed as JSON.
    std::string error_of(const std::string& command, json args) {
        auto r = call(command, args.dump());
        EXPECT_NE(r.status, 200) << r.body;
        return r.body;
    }
};

TEST_F(CommitmentCommandsTest, AddStoresNullsForWhatIsLeftOutAndOpensTheRow) {
    // Only the three required values are given here; the next row gives the optional ones too.
    const std::string bare = add({{"ctype", "promise"}, {"owner", "Dana"}, {"description", "Send the deck"}});
    const std::string full = add({{"sessionId", sid},
                                  {"ctype", "action_item"},
                                  {"owner", "Lee"},
                                  {"description", "Book the room"},
                                  {"assignee", "Lee"},
                                  {"deadline", "Friday"}});
    EXPECT_NE(bare, full);
    EXPECT_EQ(bare.size(), 36u);
    // The last three columns have no argument in these calls; update_commitment_assignee fills
    // them in a later test.
    for (const char* name : {"session_id", "assignee", "deadline", "assignee_person_id", "assignee_source",
                             "assignee_confidence"})
        EXPECT_TRUE(column(bare, name).is_null()) << name;
    EXPECT_EQ(column(bare, "status"), "open");
    EXPECT_EQ(column(full, "session_id"), sid);
    EXPECT_EQ(column(full, "deadline"), "Friday");
    // Null given outright is the same as left out.
    const std::string nulls = add({{"sessionId", nullptr}, {"ctype", "promise"}, {"owner", "Dana"},
                                   {"description", "Call back"}, {"assignee", nullptr}, {"deadline", nullptr}});
    EXPECT_TRUE(column(nulls, "session_id").is_null());
}

TEST_F(CommitmentCommandsTest, ListsByStatusAndSessionAndResolve) {
    const std::string first = add({{"sessionId", sid}, {"ctype", "action_item"}, {"owner", "Dana"}, {"description", "A"}});
    const std::string elsewhere = add({{"ctype", "promise"}, {"owner", "Lee"}, {"description", "B"}});
    // created_at has whole seconds: move the first row back so "newest first" is visible.
    exec("UPDATE commitments SET created_at = '2020-01-01 00:00:00' WHERE id = ?1", {first});
    // The row belongs to no session but is resolved from one. That fills resolved_in_session and
    // leaves session_id alone, which the per-session cases below depend on.
    EXPECT_EQ(call_json("resolve_commitment", args({{"id", elsewhere}, {"sessionId", sid}})), json(nullptr));
    EXPECT_EQ(column(elsewhere, "status"), "completed");
    EXPECT_EQ(column(elsewhere, "resolved_in_session"), sid);

    struct ListCase {
        const char* command;
        json args;
        std::vector<std::string> want;
    };
    // With the first row moved back to 2020, newest first means elsewhere, then first. A null
    // status filters nothing, like one left out. The completed list for sid is empty although
    // elsewhere was resolved there, because that list goes by the session a row belongs to.
    const std::vector<ListCase> cases = {
        {"get_commitments", json::object(), {elsewhere, first}},
        {"get_commitments", {{"status", nullptr}}, {elsewhere, first}},
        {"get_commitments", {{"status", "open"}}, {first}},
        {"get_commitments", {{"status", "completed"}}, {elsewhere}},
        {"get_session_commitments", {{"sessionId", sid}}, {first}},
        {"get_session_commitments", {{"sessionId", sid}, {"status", "completed"}}, {}},
        {"get_session_commitments", {{"sessionId", "no-such-session"}, {"status", nullptr}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.command, c.args.dump()));
        const json list = call_json(c.command, c.args.dump());
        // Stops the test here, since the loops below index each element as a commitment row.
        ASSERT_TRUE(list.is_array()) << list;
        EXPECT_EQ(ids(list), c.want);
        // Only the per-session list carries `mine`.
        for (const auto& row : list) EXPECT_EQ(row.contains("mine"), c.command == std::string_view("get_session_commitments"));
    }

    // Unknown ids change nothing; resolving twice moves the time on.
    EXPECT_EQ(call_json("resolve_commitment", args({{"id", "no-such-id"}})), json(nullptr));
    // An old time is planted because two resolves within the same second could otherwise store
    // equal texts and hide the change.
    exec("UPDATE commitments SET resolved_at = '2000-01-01 00:00:00' WHERE id = ?1", {elsewhere});
    EXPECT_EQ(call_json("resolve_commitment", args({{"id", elsewhere}})), json(nullptr));
    EXPECT_EQ(column(elsewhere, "status"), "completed");
    // Comparing as text works because the format has a fixed width and runs from year down to
    // second.
    EXPECT_GT(column(elsewhere, "resolved_at").get<std::string>(), "2000-01-01 00:00:00");
    // The second resolve named no session, and that clears the sid stored by the first one instead
    // of keeping it.
    EXPECT_TRUE(column(elsewhere, "resolved_in_session").is_null());
}

TEST_F(CommitmentCommandsTest, MineAndAssigneeReturnTheRowOrTheStoresError) {
    const std::string id = add({{"sessionId", sid}, {"ctype", "action_item"}, {"owner", "Dana"}, {"description", "A"}});

    struct Case {
        const char* command;
        json args;
        const char* key;
        json want;
    };
    // The cases run in order on one row, so each starts from what the previous one left. True
    // comes before false, and the call without "mine" follows false, which shows that leaving it
    // out resets the value to null. The last case shows the name trimmed at both ends: "  Lee Park
    // \n" becomes "Lee Park".
    const std::vector<Case> cases = {
        {"set_commitment_mine", {{"commitmentId", id}, {"mine", true}}, "mine", true},
        {"set_commitment_mine", {{"commitmentId", id}, {"mine", false}}, "mine", false},
        {"set_commitment_mine", {{"commitmentId", id}}, "mine", nullptr},
        {"set_commitment_mine", {{"commitmentId", id}, {"mine", nullptr}}, "mine", nullptr},
        {"update_commitment_assignee",
         {{"commitmentId", id}, {"assigneePersonId", "p-1"}, {"assigneeName", "  Lee Park \n"}},
         "assignee",
         "Lee Park"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.command, c.args.dump()));
        const json row = call_json(c.command, c.args.dump());
        EXPECT_EQ(row["id"], id);
        EXPECT_EQ(row[c.key], c.want);
    }
    // Read again through the list, so the change is known to be stored and not just echoed in the
    // reply. The owner was Dana when the row was added: assigning a person replaces the owner as
    // well.
    const json row = call_json("get_session_commitments", args({{"sessionId", sid}}))[0];
    EXPECT_EQ(row["owner"], "Lee Park");
    EXPECT_EQ(row["assignee_person_id"], "p-1");
    EXPECT_EQ(row["assignee_source"], "user");
    EXPECT_EQ(row["assignee_confidence"], 1.0);

    struct ErrorCase {
        const char* command;
        json args;
        const char* want;
    };
    // Each text is the command's own prefix followed by the reason. The last case uses the
    // existing id, so it is the blank name that is refused, not the row.
    const std::vector<ErrorCase> errors = {
        {"set_commitment_mine", {{"commitmentId", "no-such-id"}, {"mine", true}},
         "Failed to update commitment ownership: commitment not found"},
        {"update_commitment_assignee", {{"commitmentId", "no-such-id"}, {"assigneePersonId", "p"}, {"assigneeName", "X"}},
         "Failed to update commitment assignee: commitment not found"},
        {"add_commitment", {{"sessionId", "no-such-session"}, {"ctype", "promise"}, {"owner", "Dana"}, {"description", "A"}},
         "Failed to add commitment: Session not found: no-such-session"},
        {"update_commitment_assignee", {{"commitmentId", id}, {"assigneePersonId", "p-2"}, {"assigneeName", "  \t "}},
         "Failed to update commitment assignee: assignee name cannot be empty"},
    };
    for (const auto& e : errors) EXPECT_EQ(error_of(e.command, e.args), e.want) << e.args;
    // The refused call carried p-2, so finding p-1 shows that the earlier assignment survived.
    EXPECT_EQ(column(id, "assignee_person_id"), "p-1") << "an empty name writes nothing";
}

TEST_F(CommitmentCommandsTest, AStoreFailureIsNamedByTheCommand) {
    // Without the table every statement on it fails, which reaches the error path of each command
    // using otherwise ordinary arguments.
    exec("DROP TABLE commitments");
    // Only the prefix is compared, because the rest comes from the failing database call.
    EXPECT_TRUE(error_of("add_commitment", {{"ctype", "promise"}, {"owner", "Dana"}, {"description", "A"}})
                    .starts_with("Failed to add commitment: "));
    EXPECT_TRUE(error_of("get_commitments", json::object()).starts_with("Failed to get commitments: "));
    EXPECT_TRUE(error_of("get_session_commitments", {{"sessionId", sid}}).starts_with("Failed to get session commitments: "));
    // An unknown id alone is no error for this command, as the list test shows, so this failure
    // comes from the missing table and not from "x".
    EXPECT_TRUE(error_of("resolve_commitment", {{"id", "x"}}).starts_with("Failed to resolve commitment: "));
}

}  // namespace
}  // namespace qv::commands
