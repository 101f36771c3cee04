// Review actions on a real listener.db: each stored action's effect and text, the refusals that
// leave a task waiting, dismissal, the model's review tools and auto-resolution.
#include "agent/review_actions.h"
#include "agent_fixture.h"
#include "db/commitments.h"
#include "db/preps.h"
#include "db/streams.h"
#include "memory/fact_store.h"

namespace qv::agent::test {
namespace {

using nlohmann::json;

// Each test starts with meetings s1 to s3 and two streams, Acme and Acme old, whose generated ids
// are kept because stored actions name streams by id.
struct ReviewActions : AgentTest {
    std::string stream_a, stream_b;

    ReviewActions() {
        for (auto id : {"s1", "s2", "s3"}) session(id);
        stream_a = db::create_stream(db, "Acme", std::nullopt, std::nullopt).value();
        stream_b = db::create_stream(db, "Acme old", std::nullopt, std::nullopt).value();
    }
    // Approves as the user would. recording is the id of the meeting being recorded, if there is
    // one; actions that would delete it are refused.
    Result<std::string> approve(std::string_view id, std::optional<std::string_view> recording = std::nullopt) {
        return execute_review_action(db, id, true, recording);
    }
    // The id is pasted into the SQL text, so it must hold no quote.
    std::string stream_of(std::string_view session_id) {
        return text(fmt::format("SELECT stream_id FROM sessions WHERE id = '{}'", session_id));
    }
    std::int64_t sessions() { return count("SELECT COUNT(*) FROM sessions"); }
};

TEST_F(ReviewActions, ApprovingRunsTheStoredActionAndCompletesTheTask) {
    // Everything up to the case table is what the actions will act on: a prep, a commitment, two
    // facts, a note and a transcript row.
    ASSERT_TRUE(db::create_meeting_prep(db, "p1", "Acme renewal", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(db::add_commitment_with_assignment(
        db, {.id = "c1", .type = "action_item", .owner = "Lee", .description = "x"}));
    memory::LocalFactStore facts(db);
    ASSERT_TRUE(facts.upsert("globex", "hq", "Oslo", false, "web", std::nullopt));
    ASSERT_TRUE(facts.upsert("tavik", "role", "CTO", false, "web", std::nullopt));
    note("n1", "s1");
    rows("s1", 4, 4);
    exec("UPDATE segments SET speaker_index = 2, speaker = 'Speaker 2', audio_source = 'system' "
         "WHERE sequence_number = 4");
    // edit_segment names its row by database id and shows the sequence number in its answer, so
    // the case needs the real id.
    const std::int64_t row4 = count("SELECT id FROM segments WHERE sequence_number = 4");
    struct Case {
        const char* what;
        json action;  // null: no stored action
        std::string answer;
        // Run after the approval, to check what the action changed in the database.
        std::function<void()> effect;
    };
    // The cases share one database and their order matters. move_to_stream puts s3 into stream_b,
    // which the stream merge then carries to stream_a; archive_session needs s2 and comes before
    // the sessions are merged away. delete_session leaves two of three meetings, and
    // merge_sessions then leaves none. An action that lacks an id it needs still completes its
    // task, with a message about the missing id as its answer, and an unknown action completes
    // with the task's description.
    const Case cases[] = {
        {"update_fact",
         {{"action", "update_fact"}, {"entity", "acme"}, {"attribute", "ceo"}, {"value", "Dana"}},
         "Updated acme.ceo = Dana",
         [&] {
             // An approved value is recorded as user_approved but not locked, so the fact stays
             // open to later updates.
             EXPECT_EQ(text("SELECT value || ' ' || source || ' ' || locked FROM facts WHERE entity = 'acme'"),
                       "Dana user_approved 0");
         }},
        {"archive_prep",
         {{"action", "archive_prep"}, {"prep_id", "p1"}},
         "Archived prep p1",
         [&] { EXPECT_EQ(text("SELECT status FROM meeting_prep WHERE id = 'p1'"), "archived"); }},
        {"create_stream",
         {{"action", "create_stream"}, {"name", "Globex"}, {"session_ids", {"s1", 7, "s2"}}},
         "Created stream 'Globex' with 3 meetings",
         [&] {
             auto id = db::find_stream_by_name(db, "Globex").value_or("?");
             EXPECT_EQ(stream_of("s1"), id);
             EXPECT_EQ(stream_of("s2"), id);
         }},
        {"create_stream without a name",
         {{"action", "create_stream"}},
         "Created stream 'New Stream' with 0 meetings",
         [&] { EXPECT_TRUE(db::find_stream_by_name(db, "New Stream")); }},
        {"move_to_stream",
         {{"action", "move_to_stream"}, {"session_id", "s3"}, {"target_stream_id", stream_b}},
         "Moved meeting to the correct stream",
         [&] { EXPECT_EQ(stream_of("s3"), stream_b); }},
        {"move_to_stream without a stream",
         {{"action", "move_to_stream"}, {"session_id", "s1"}},
         "Missing session or stream ID",
         [] {}},
        {"merge_streams",
         {{"action", "merge_streams"}, {"keep_id", stream_a}, {"merge_id", stream_b}},
         "Merged streams — all meetings and knowledge consolidated",
         [&] {
             EXPECT_EQ(stream_of("s3"), stream_a);
             EXPECT_FALSE(db::stream_exists(db, stream_b).value());
         }},
        {"merge_streams without an id",
         {{"action", "merge_streams"}, {"keep_id", stream_a}, {"merge_id", ""}},
         "Missing stream IDs for merge",
         [&] { EXPECT_TRUE(db::stream_exists(db, stream_a).value()); }},
        {"delete_fact",
         {{"action", "delete_fact"}, {"entity", "globex"}, {"attribute", "hq"}},
         "Deleted 1 fact(s) for globex.hq",
         [&] { EXPECT_EQ(count("SELECT COUNT(*) FROM facts WHERE entity = 'globex'"), 0); }},
        {"merge_entities",
         {{"action", "merge_entities"}, {"source", "tavik"}, {"target", "tavik_orlen"}},
         "Merged tavik → tavik_orlen: 1 facts updated",
         [&] { EXPECT_EQ(text("SELECT entity FROM facts WHERE attribute = 'role'"), "tavik_orlen"); }},
        {"update_note",
         {{"action", "update_note"}, {"note_id", "n1"}, {"text", "Rewritten"}},
         "Updated note n1",
         [&] { EXPECT_EQ(text("SELECT text FROM meeting_notes WHERE id = 'n1'"), "Rewritten"); }},
        {"rename_speaker",
         {{"action", "rename_speaker"}, {"session_id", "s1"}, {"speaker_index", 2}, {"new_name", "Ann"}},
         "Renamed speaker 2 to 'Ann' in session s1",
         [&] { EXPECT_EQ(text("SELECT speaker FROM segments WHERE sequence_number = 4"), "Ann"); }},
        {"edit_segment",
         {{"action", "edit_segment"}, {"session_id", "s1"}, {"segment_id", row4}, {"sequence_number", 4},
          {"new_text", "Fixed"}},
         "Updated segment 4 text in session s1",
         [&] { EXPECT_EQ(text("SELECT text FROM segments WHERE sequence_number = 4"), "Fixed"); }},
        {"archive_session",
         {{"action", "archive_session"}, {"session_id", "s2"}, {"reason", "duplicate"}},
         "Archived 'Untitled' (reason: duplicate)",
         [&] { EXPECT_EQ(text("SELECT archived || archive_reason FROM sessions WHERE id = 's2'"), "1duplicate"); }},
        {"delete_session",
         {{"action", "delete_session"}, {"session_id", "s3"}},
         "Deleted session s3",
         [&] { EXPECT_EQ(sessions(), 2); }},
        {"merge_sessions",
         {{"action", "merge_sessions"}, {"remove_ids", {3, "s1", "s2"}}},
         "Sessions merged.",
         [&] { EXPECT_EQ(sessions(), 0); }},
        {"resolve_commitment",
         {{"action", "resolve_commitment"}, {"commitment_id", "c1"}},
         "Resolved commitment c1",
         [&] { EXPECT_EQ(text("SELECT status FROM commitments WHERE id = 'c1'"), "completed"); }},
        {"resolve_commitment without an id", {{"action", "resolve_commitment"}}, "Missing commitment ID", [] {}},
        {"an action of no known kind", {{"action", "archive_everything"}}, "Approved: Tidy up", [] {}},
        {"no stored action", nullptr, "Approved: Tidy up", [] {}},
    };
    for (const auto& c : cases) {
        // A JSON null stands for a task without a stored action, so it is passed as nullopt rather
        // than stored as the text null.
        auto id = review("Tidy up", c.action.is_null() ? std::nullopt : std::optional(c.action));
        auto r = approve(id);
        // Must stop the test on failure, since the next line reads the value.
        ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
        EXPECT_EQ(*r, c.answer) << c.what;
        EXPECT_EQ(task_col("status", id), "done") << c.what;
        EXPECT_EQ(task_col("result", id), c.answer) << c.what;
        c.effect();
    }
    // A stored action that is not JSON at all reads as none.
    exec(
        "INSERT INTO agent_tasks (id, task_type, description, status, user_action) "
        "VALUES ('t-bad', 'user_review', 'Tidy up', 'needs_approval', '{not json')");
    EXPECT_EQ(approve("t-bad").value_or(""), "Approved: Tidy up");
}

TEST_F(ReviewActions, ARefusedActionLeavesTheTaskWaitingAndNothingChanged) {
    // The true locks the fact; the first case below shows that even an approved update may not
    // overwrite it.
    ASSERT_TRUE(memory::LocalFactStore(db).upsert("acme", "ceo", "Dana", true, "user", std::nullopt));
    // The refusal carries the fact's generated id after LOCKED:, so the expected text is built
    // from it.
    auto fact_id = text("SELECT id FROM facts WHERE entity = 'acme'");
    struct Case {
        const char* what;
        json action;
        std::optional<std::string_view> recording;
        std::string error;
    };
    // merge_sessions lists s2 before the recorded s1; the count of three after the loop shows that
    // s2 was not removed on the way to the refusal. The merge into a stream that is gone names a
    // real stream as the one to remove, and that stream must survive.
    const Case cases[] = {
        {"a locked fact",
         {{"action", "update_fact"}, {"entity", "acme"}, {"attribute", "ceo"}, {"value", "Lee"}},
         std::nullopt,
         "LOCKED:" + fact_id},
        {"a stream into itself",
         {{"action", "merge_streams"}, {"keep_id", stream_a}, {"merge_id", stream_a}},
         std::nullopt,
         "Cannot merge a stream into itself"},
        {"into a stream that is gone",
         {{"action", "merge_streams"}, {"keep_id", "gone"}, {"merge_id", stream_a}},
         std::nullopt,
         "Stream not found: gone"},
        {"a meeting that is gone",
         {{"action", "delete_session"}, {"session_id", "s9"}},
         std::nullopt,
         "Session not found: s9"},
        {"the meeting being recorded",
         {{"action", "delete_session"}, {"session_id", "s1"}},
         "s1",
         "Session is being recorded: s1"},
        {"merging away the meeting being recorded",
         {{"action", "merge_sessions"}, {"remove_ids", {"s2", "s1"}}},
         "s1",
         "Session is being recorded: s1"},
        // What an assistant's proposal named is gone by the time the user approves it.
        {"a fact that is gone",
         {{"action", "delete_fact"}, {"entity", "globex"}, {"attribute", "hq"}},
         std::nullopt,
         "Fact not found: globex.hq"},
        {"a note that is gone", {{"action", "update_note"}, {"note_id", "n9"}, {"text", "x"}}, std::nullopt,
         "Note not found: n9"},
        {"a commitment that is gone", {{"action", "resolve_commitment"}, {"commitment_id", "c9"}}, std::nullopt,
         "Commitment not found: c9"},
        {"archiving a meeting that is gone", {{"action", "archive_session"}, {"session_id", "s9"}}, std::nullopt,
         "Meeting not found: s9"},
        {"a row that is gone",
         {{"action", "edit_segment"}, {"session_id", "s1"}, {"segment_id", 999}, {"sequence_number", 9},
          {"new_text", "x"}},
         std::nullopt,
         "Segment not found: 9"},
    };
    // Gives the two refused stream merges something to lose: s1 must still be in stream_a at the
    // end.
    ASSERT_TRUE(db::add_session_to_stream(db, "s1", stream_a));
    for (const auto& c : cases) {
        auto id = review("Tidy up", c.action);
        auto r = approve(id, c.recording);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message(), c.error) << c.what;
        // A refusal is not a decision: the task stays open for another try and no result is
        // written; task_col shows that missing value as the word NULL.
        EXPECT_EQ(task_col("status", id), "needs_approval") << c.what;
        EXPECT_EQ(task_col("result", id), "NULL") << c.what;
    }
    EXPECT_EQ(sessions(), 3);
    EXPECT_EQ(stream_of("s1"), stream_a);
    EXPECT_TRUE(db::stream_exists(db, stream_a).value());
    EXPECT_EQ(text("SELECT value FROM facts WHERE entity = 'acme'"), "Dana");
}

TEST_F(ReviewActions, OnlyAWaitingTaskCanBeApprovedWhileDismissingRepeats) {
    auto missing = approve("no-such-task");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Task not found: Query returned no rows");

    auto id = review("Delete the test meeting", json{{"action", "delete_session"}, {"session_id", "s1"}});
    EXPECT_EQ(approve(id).value_or(""), "Deleted session s1");
    // The first approval moved the task to done. The error speaks of the status, not of a missing
    // meeting, so the stored delete was not tried again.
    auto again = approve(id);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "Task is not awaiting approval: " + id);

    auto other =
        review("Merge the streams", json{{"action", "merge_streams"}, {"keep_id", stream_a}, {"merge_id", stream_b}});
    // Dismissing twice gives the same answer, unlike approving, because it runs no stored action
    // that could take effect a second time.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(execute_review_action(db, other, false, std::nullopt).value_or(""), "Dismissed.");
    EXPECT_EQ(task_col("status", other), "skipped");
    EXPECT_EQ(task_col("result", other), "user dismissed");
    // A dismissed task cannot be approved afterwards, and stream_b shows its merge never ran.
    EXPECT_FALSE(approve(other).has_value());
    EXPECT_TRUE(db::stream_exists(db, stream_b).value());
}

// The model can name a waiting task but not decide it: both tools give the same answer and change
// neither the task nor the meeting.
TEST_F(ReviewActions, TheModelsReviewToolsOnlyLeaveTheTaskForTheUser) {
    auto id = review("Delete the duplicate meeting", json{{"action", "delete_session"}, {"session_id", "s1"}});
    for (auto tool : {"approve_review", "dismiss_review"}) {
        EXPECT_EQ(ok(tool, {{"task_id", id}}),
                  "Left for the user: task " + id + " waits for their decision in the activity view.");
        // A task id must be a string; a number is treated as if none was given.
        EXPECT_EQ(failure(tool, {{"task_id", 5}}), "task_id is required");
    }
    EXPECT_EQ(task_col("status", id), "needs_approval");
    EXPECT_EQ(sessions(), 3);
}

TEST_F(ReviewActions, NewKnowledgeClosesTheQuestionsThatNameItsEntity) {
    // The entity is matched in its key form acme_corp and in the spaced form, in any case, so both
    // this and the next question are found.
    auto spaced = review("What does ACME CORP charge per seat?");
    auto keyed = review("Research acme_corp pricing");
    auto other = review("Who is Globex's CEO?");
    // Names the entity too, but carries a stored action, so it still needs the user's decision;
    // closing it would drop the change it proposes.
    auto with_action = review("Acme Corp fact may be stale", json{{"action", "update_fact"}, {"entity", "acme_corp"}});
    // A pending job, not a question put to the user, so it stays although its text names the
    // entity.
    auto job = db::add_agent_task(db, {.task_type = "research", .description = "Look up Acme Corp"}).value();

    // An empty string is contained in any text, so a blank entity that got through would close
    // every plain question.
    auto_resolve_reviews_for_entity(db, "");
    auto_resolve_reviews_for_entity(db, "  ");
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks WHERE status = 'done'"), 0);

    auto_resolve_reviews_for_entity(db, "acme_corp");
    for (const auto& id : {spaced, keyed}) {
        EXPECT_EQ(task_col("status", id), "done");
        // The key is shown with a space in the result: acme_corp reads acme corp.
        EXPECT_EQ(task_col("result", id), "Resolved — new knowledge about 'acme corp' addresses this question");
    }
    EXPECT_EQ(task_col("status", other), "needs_approval");
    EXPECT_EQ(task_col("status", with_action), "needs_approval");
    EXPECT_EQ(task_col("status", job), "pending");
}

TEST_F(ReviewActions, WhenTheListCannotBeReadOneStatementClosesThePlainQuestions) {
    auto spaced = review("What does acme corp charge?");
    auto keyed = review("Research ACME_CORP pricing");
    // In SQL LIKE an underscore matches any one character, so an unescaped acme_corp would also
    // take acmeXcorp.
    auto like_only = review("Research acmeXcorp pricing");  // "_" is no wildcard here
    auto with_action = review("acme corp fact may be stale", json{{"action", "update_fact"}});
    // A column the task reader asks for and the statement below does not.
    exec("ALTER TABLE agent_tasks RENAME COLUMN parent_task_id TO parent_renamed");
    // Proves the reader really fails; otherwise the ordinary path would run and the fallback would
    // go untested.
    ASSERT_FALSE(db::get_tasks_needing_approval(db).has_value());
    auto_resolve_reviews_for_entity(db, "acme_corp");
    for (const auto& id : {spaced, keyed}) {
        EXPECT_EQ(task_col("status", id), "done");
        // The wording differs from that of the ordinary path, so it also shows which of the two
        // closed the question.
        EXPECT_EQ(task_col("result", id), "Resolved — user provided context about 'acme corp'");
    }
    EXPECT_EQ(task_col("status", like_only), "needs_approval");
    // The fallback keeps the same limit: a task with a stored action is left for the user.
    EXPECT_EQ(task_col("status", with_action), "needs_approval");
}

}  // namespace
}  // namespace qv::agent::test
