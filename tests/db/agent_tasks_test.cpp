/*
 * Runs the agent task queue against a real SQLite file in a temporary directory, with a fresh
 * database for each test. Jobs enter through add_agent_task, are offered by next_pending_task, and
 * move on by being marked in progress, completed, skipped or archived; the tests then read the
 * rows back with plain SQL. Ages are made by rewriting created_at and completed_at relative to
 * SQLite's clock, so time windows are tested without waiting. The random draw is passed in by the
 * caller, which makes the choice between prioritised and ordinary jobs repeatable. Selecting a job
 * leaves its own row unchanged, so a test must mark it before asking for the next one.
 */
#include "db/agent_tasks.h"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "core/uuid.h"
#include "db/state.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

struct TasksTest : ::testing::Test {
    test::TempDir dir{"db-tasks"};
    // Declared after dir so that it is destroyed first: the database closes before its folder goes
    // away.
    Database db = test::open_db(dir.path());

    // ASSERT_TRUE returns from this helper alone. The calling test records the failure but runs
    // on.
    void exec(std::string_view sql, Params params = {}) {
        auto r = db.execute(sql, params);
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. A
    // failed insert is reported and yields an empty id.
    std::string add(std::string type, std::string description, int priority = 5,
                    std::optional<std::string> prep = std::nullopt, std::optional<std::string> context = std::nullopt) {
        auto id = add_agent_task(db, {.task_type = std::move(type), .description = std::move(description),
                                      .priority = priority, .prep_id = std::move(prep), .context = std::move(context)});
        EXPECT_TRUE(id) << id.error().message();
        return id.value_or("");
    }
    // created_at moved into the past by an SQLite modifier ("-2 hours").
    void created(const std::string& id, std::string_view ago) {
        exec("UPDATE agent_tasks SET created_at = datetime('now', ?1) WHERE id = ?2", {ago, id});
    }
    // Sets the status directly, without going through complete_task or skip_task. With no ago the
    // bound modifier is NULL, and datetime('now', NULL) is NULL, so the job ends up finished but
    // without a finish time.
    void finished(const std::string& id, std::string_view status, std::optional<std::string_view> ago) {
        exec("UPDATE agent_tasks SET status = ?1, completed_at = datetime('now', ?2) WHERE id = ?3",
             {status, ago, id});
    }
    // The col text is spliced into the SQL, so it may be a whole expression such as "status || '/'
    // || result". One NULL operand makes the entire expression NULL, which then reads as the
    // string 'NULL'.
    std::string column(const std::string& id, std::string_view col) {
        return test::text_of(db, "SELECT COALESCE(" + std::string(col) + ", 'NULL') FROM agent_tasks WHERE id = '" + id + "'");
    }
    // An empty queue gives "none". An error gives "none" too, but only after the expectation above
    // has recorded it. The fixed draw matters just when prioritised and ordinary jobs are both
    // waiting.
    std::string next_id(std::optional<std::string_view> prep = std::nullopt, double draw = 0.5) {
        auto t = next_pending_task(db, prep, [draw] { return draw; });
        EXPECT_TRUE(t) << t.error().message();
        return t && *t ? (*t)->id : "none";
    }
    // Every pending job in selection order (each marked in progress once picked, then restored).
    std::vector<std::string> queue_order(std::optional<std::string_view> prep) {
        std::vector<std::string> out;
        // Marking the picked job is what moves the loop forward; without it the same id would come
        // back for ever.
        for (std::string id; (id = next_id(prep)) != "none";) {
            out.push_back(id);
            EXPECT_TRUE(mark_task_in_progress(db, id));
        }
        // Puts back every in-progress row, including one that was already running before the call,
        // so use this helper when nothing else is in progress.
        exec("UPDATE agent_tasks SET status = 'pending' WHERE status = 'in_progress'");
        return out;
    }
    std::vector<std::string> ids(const std::vector<AgentTask>& tasks) {
        std::vector<std::string> out;
        for (const auto& t : tasks) out.push_back(t.id);
        return out;
    }
};

TEST_F(TasksTest, AddingStoresTheRowAndApprovalItemsWait) {
    auto id = add_agent_task(db, {.task_type = "research", .description = "Look up Acme", .priority = 3,
                                  .prep_id = "prep-1", .parent_task_id = "parent", .context = R"({"entity":"Acme"})",
                                  .user_action = "merge"});
    ASSERT_TRUE(id);
    auto recent = get_recent_tasks(db, 10).value();
    ASSERT_EQ(recent.size(), 1u);
    const AgentTask& t = recent[0];
    // The caller supplies no id; the insert makes one and returns it.
    EXPECT_TRUE(is_uuid(t.id));
    EXPECT_EQ((std::tuple{t.prep_id, t.task_type, t.description, t.priority, t.status, t.parent_task_id, t.context,
                          t.result, t.user_action, t.facts_affected, t.completed_at}),
              (std::tuple{std::optional<std::string>("prep-1"), std::string("research"), std::string("Look up Acme"), 3,
                          std::string("pending"), std::optional<std::string>("parent"),
                          std::optional<std::string>(R"({"entity":"Acme"})"), std::optional<std::string>(),
                          std::optional<std::string>("merge"), 0, std::optional<std::string>()}));

    auto review = add("user_review", "Merge Acme and ACME Corp?", 1);
    EXPECT_EQ(column(review, "status"), "needs_approval");
    // The review item has priority 1 against the research job's 3, so it would come first if it
    // were selectable. Its status alone keeps it out.
    EXPECT_EQ(next_id(), *id);
    ASSERT_TRUE(mark_task_in_progress(db, *id));
    EXPECT_EQ(next_id(), "none");
    EXPECT_EQ(ids(get_tasks_needing_approval(db).value()), (std::vector<std::string>{review}));
}

TEST_F(TasksTest, SelectionOrderPrepFirstThenPriorityThenAge) {
    // Creation order differs from both expected orders, so insertion order cannot pass by
    // accident.
    auto unlinked_p1 = add("research", "u1", 1);
    auto prep_a_p5 = add("research", "a5", 5, "prep-A");
    auto prep_b_p3 = add("research", "b3", 3, "prep-B");
    auto unlinked_p3_old = add("research", "u3 old", 3);
    auto unlinked_p3_new = add("research", "u3 new", 3);
    created(unlinked_p3_old, "-2 hours");
    created(prep_b_p3, "-90 minutes");   // between the two unlinked priority-3 jobs in age
    created(unlinked_p3_new, "-1 hours");
    struct Case {
        const char* name;
        std::optional<std::string_view> prep;
        std::vector<std::string> want;
    };
    // Without a prep, the linked jobs lead by priority (b3, then a5) and the unlinked ones follow:
    // priority 1, then the two at priority 3, older first. With prep-A, a5 leads despite its
    // priority 5, and prep-B's job loses its advantage: it sorts among the unlinked ones, where
    // its 90 minutes place it between two hours and one hour.
    const Case cases[] = {
        {"no prep: every prep-linked job first", std::nullopt,
         {prep_b_p3, prep_a_p5, unlinked_p1, unlinked_p3_old, unlinked_p3_new}},
        {"a prep: its jobs first, the rest together", "prep-A",
         {prep_a_p5, unlinked_p1, unlinked_p3_old, prep_b_p3, unlinked_p3_new}},
    };
    for (const auto& c : cases) {
        // Both cases can share the same rows because queue_order returns them to pending when it
        // is done.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(queue_order(c.prep), c.want);
    }
}

// A job whose requests wait for the user is passed over while the item naming it waits, and is
// picked again once the user has decided; items with other stored actions, or none readable,
// hold nothing.
TEST_F(TasksTest, AJobHeldByAnItemAwaitingApprovalIsPassedOver) {
    // Priority 0 puts this job ahead of the other, so its absence from the queue can only come
    // from the hold.
    auto held = add("research", "held", 0);
    auto other = add("research", "other", 5);
    // The link between item and job is the task_id inside the stored JSON, not a column. The
    // doubled braces are fmt escapes for single ones.
    auto hold = add_agent_task(db, {.task_type = "user_review", .description = "search?",
                                    .user_action = fmt::format(R"({{"action":"background_requests","task_id":"{}"}})", held)});
    ASSERT_TRUE(hold);
    ASSERT_TRUE(add_agent_task(db, {.task_type = "user_review", .description = "bad", .user_action = "not json"}));
    ASSERT_TRUE(add_agent_task(db, {.task_type = "user_review", .description = "numbered",
                                    .user_action = R"({"action":"x","task_id":7})"}));
    ASSERT_TRUE(add_agent_task(db, {.task_type = "user_review", .description = "plain"}));
    EXPECT_EQ(queue_order(std::nullopt), std::vector<std::string>{other});

    // Moving the item out of needs_approval is enough to release the job; nothing is changed on
    // the job itself, and its priority 0 puts it first again.
    finished(*hold, "done", "-1 minutes");
    EXPECT_EQ(queue_order(std::nullopt), (std::vector<std::string>{held, other}));
}

TEST_F(TasksTest, StopPreferenceSkipsEveryJobOfTheEntityInOneCall) {
    // The setting key is "research_pref:" followed by the entity exactly as the job's context
    // spells it.
    ASSERT_TRUE(set_setting(db, "research_pref:Acme", "stop"));
    auto acme_first = add("research", "Acme pricing", 1, std::nullopt, R"({"entity":"Acme"})");
    auto acme_second = add("research", "Acme people", 2, std::nullopt, R"({"entity":"Acme","depth":2})");
    auto beta = add("research", "Beta", 3, std::nullopt, R"({"entity":"Beta"})");
    auto acme_later = add("research", "Acme news", 4, std::nullopt, R"({"entity":"Acme"})");
    // One call deals with jobs on both sides of the one it returns: priorities 1 and 2 come before
    // Beta, but priority 4 comes after it and is skipped as well.
    EXPECT_EQ(next_id(), beta);
    for (const auto& id : {acme_first, acme_second, acme_later}) {
        EXPECT_EQ(column(id, "status"), "skipped");
        EXPECT_EQ(column(id, "result"), "Cancelled by user preference");
        // A skip by preference leaves no finish time, unlike skip_task. Archiving goes by finish
        // time, so such a job stays in the queue table.
        EXPECT_EQ(column(id, "completed_at"), "NULL");
    }
    EXPECT_EQ(column(beta, "status"), "pending");
}

TEST_F(TasksTest, ContextsWithoutAStringEntityHaveNoPreference) {
    ASSERT_TRUE(set_setting(db, "research_pref:42", "stop"));
    ASSERT_TRUE(set_setting(db, "research_pref:Acme", "stop"));
    ASSERT_TRUE(set_setting(db, "research_pref:STOP", "Stop"));   // values compare exactly
    // Most of these would be stopped by a looser match: the number 42 against the key for "42",
    // broken JSON that still contains the entity text, a name in an array, and a key with a
    // capital E. The "STOP" entity does find its setting, but the value "Stop" is not "stop".
    const char* contexts[] = {R"({"entity":42})", R"(not json "entity":"Acme")", R"(["Acme"])", R"({"entity":"STOP"})",
                              R"({"Entity":"Acme"})"};
    for (const char* context : contexts) {
        SCOPED_TRACE(context);
        // Leaves one job in the queue per round, so the id returned can only be the one just
        // added.
        exec("DELETE FROM agent_tasks");
        auto id = add("research", "job", 5, std::nullopt, context);
        EXPECT_EQ(next_id(), id);
        EXPECT_EQ(column(id, "status"), "pending");
    }
}

TEST_F(TasksTest, PrioritizedJobsWinSeventyPercentOfDraws) {
    ASSERT_TRUE(set_setting(db, "research_pref:Zed", "prioritize"));
    auto ordinary = add("research", "ordinary", 1);
    auto favoured = add("research", "favoured", 8, std::nullopt, R"({"entity":"Zed"})");
    // The favoured job has priority 8 against 1, so it can win only through the draw. A draw below
    // 0.7 picks it; 0.7 itself already goes to the ordinary job.
    EXPECT_EQ(next_id(std::nullopt, 0.0), favoured);
    EXPECT_EQ(next_id(std::nullopt, 0.6999), favoured);
    EXPECT_EQ(next_id(std::nullopt, 0.7), ordinary);

    // A fixed seed gives the same sequence on each run with the same standard library, so the
    // share below does not vary from run to run.
    std::mt19937_64 engine(20261216);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    int favoured_picks = 0;
    // With 1000 draws at 0.7 the standard deviation of the share is about 0.0145, so the tolerance
    // of 0.05 is a little over three deviations.
    constexpr int kDraws = 1000;
    for (int i = 0; i < kDraws; ++i) {
        // Nothing is marked in progress here, so each round chooses between the same two pending
        // jobs.
        auto t = next_pending_task(db, std::nullopt, [&] { return uniform(engine); });
        ASSERT_TRUE(t && *t);
        favoured_picks += (*t)->id == favoured;
    }
    EXPECT_NEAR(favoured_picks / double(kDraws), 0.7, 0.05);

    // With only prioritised jobs waiting, the first of them is taken without a draw.
    ASSERT_TRUE(mark_task_in_progress(db, ordinary));
    add("research", "favoured later", 9, std::nullopt, R"({"entity":"Zed"})");
    int draws = 0;
    auto t = next_pending_task(db, std::nullopt, [&] {
        // The count is the real check: 0.99 falls on the ordinary side, where no job is left, so
        // the returned id alone would not show whether a draw was made.
        ++draws;
        return 0.99;
    });
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->id, favoured);
    EXPECT_EQ(draws, 0);
}

TEST_F(TasksTest, DuplicateCheckCoversOpenJobsAndADayOfFinishedOnes) {
    struct Case {
        const char* name;
        const char* type;
        const char* description;
        const char* status;
        std::optional<std::string_view> finished_ago;
        const char* fragment;
        bool found;
    };
    // The 23 and 25 hour rows lie on either side of the one-day limit. For the wildcard rows, "%"
    // would match any description and "A_me" would match "Acme" if they reached LIKE unescaped;
    // the paired rows show that escaping still lets the real characters be found.
    const Case cases[] = {
        {"pending", "research", "Research Acme pricing", "pending", std::nullopt, "Acme", true},
        {"in progress", "research", "Research Acme pricing", "in_progress", std::nullopt, "Acme", true},
        {"awaiting approval", "research", "Research Acme pricing", "needs_approval", std::nullopt, "Acme", true},
        {"done 23 h ago", "research", "Research Acme pricing", "done", "-23 hours", "Acme", true},
        {"done 25 h ago", "research", "Research Acme pricing", "done", "-25 hours", "Acme", false},
        {"skipped just now", "research", "Research Acme pricing", "skipped", "-1 minutes", "Acme", false},
        {"blocked", "research", "Research Acme pricing", "blocked", std::nullopt, "Acme", false},
        {"another kind", "scan_transcript", "Research Acme pricing", "pending", std::nullopt, "Acme", false},
        {"ASCII case folded", "research", "Research Acme pricing", "pending", std::nullopt, "ACME", true},
        {"percent is literal", "research", "Research Acme pricing", "pending", std::nullopt, "%", false},
        {"percent found", "research", "Raise 50% of budget", "pending", std::nullopt, "50%", true},
        {"underscore is literal", "research", "Research Acme pricing", "pending", std::nullopt, "A_me", false},
        {"underscore found", "research", "session_42", "pending", std::nullopt, "n_4", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM agent_tasks");
        auto id = add(c.type, c.description);
        // The insert makes the row pending, so the wanted status is forced afterwards. A case
        // without finished_ago binds NULL and keeps completed_at empty.
        exec("UPDATE agent_tasks SET status = ?1, completed_at = datetime('now', ?2) WHERE id = ?3",
             {c.status, c.finished_ago, id});
        // Asks for "research" whatever type the row has, which is why the pending scan_transcript
        // row is not found.
        auto found = task_exists(db, "research", c.fragment);
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(*found, c.found);
    }
}

TEST_F(TasksTest, ProgressOnlyWhileRunningAndFinishingStampsTheTime) {
    auto waiting = add("research", "waiting");
    auto running = add("research", "running");
    ASSERT_TRUE(mark_task_in_progress(db, running));
    // Progress for a job that is not running succeeds without writing anything, so the caller gets
    // no error to tell the two apart.
    ASSERT_TRUE(update_task_progress(db, waiting, "3 of 5"));
    ASSERT_TRUE(update_task_progress(db, running, "3 of 5"));
    EXPECT_EQ(column(waiting, "result"), "NULL");
    EXPECT_EQ(column(running, "result"), "3 of 5");
    EXPECT_EQ(column(running, "completed_at"), "NULL");

    ASSERT_TRUE(complete_task(db, running, "Found 4 facts", 4));
    // A job may be skipped straight from pending, and this path does stamp completed_at.
    ASSERT_TRUE(skip_task(db, waiting, "Not needed"));
    EXPECT_EQ(column(running, "status || '/' || result || '/' || facts_affected"), "done/Found 4 facts/4");
    EXPECT_EQ(column(waiting, "status || '/' || result"), "skipped/Not needed");
    for (const auto& id : {running, waiting}) EXPECT_NE(column(id, "completed_at"), "NULL");
    // Finishing an unknown id counts as success, because an update that matches no row is not an
    // error.
    EXPECT_TRUE(complete_task(db, "no-such-task", "x", 0));
}

TEST_F(TasksTest, RecentTasksAndCounts) {
    auto approval = add("user_review", "approve me", 6);
    auto running = add("research", "running", 1, "prep-1");
    auto waiting = add("research", "waiting", 2);
    auto done_old = add("research", "done old", 5);
    auto done_new = add("research", "done new", 5);
    ASSERT_TRUE(mark_task_in_progress(db, running));
    finished(done_old, "done", "-3 hours");
    finished(done_new, "done", "-1 hours");
    // These finish times are newer than those of both done jobs, so if their statuses were listed
    // they would show up ahead of them.
    for (const char* status : {"skipped", "needs_more_work", "blocked"}) finished(add("research", status, 1), status, "-1 minutes");
    // The NULL priority cannot be read as an integer. The row has a status that is listed, so its
    // absence shows that an unreadable row is dropped without failing the whole call.
    exec("INSERT INTO agent_tasks (id, task_type, description, priority, status) "
         "VALUES ('unreadable', 'research', 'x', NULL, 'done')");

    // Status groups come before priority: the approval item leads with priority 6, then running,
    // then pending. The done jobs follow by finish time, newest first.
    EXPECT_EQ(ids(get_recent_tasks(db, 20).value()), (std::vector<std::string>{approval, running, waiting, done_new, done_old}));
    EXPECT_EQ(ids(get_recent_tasks(db, 2).value()), (std::vector<std::string>{approval, running}));
    EXPECT_EQ(pending_task_count(db, std::nullopt).value(), 2);   // running and waiting
    // The one job counted for prep-1 is the running one, so a job in progress still counts as
    // pending work here.
    EXPECT_EQ(pending_task_count(db, "prep-1").value(), 1);
    EXPECT_EQ(pending_task_count(db, "prep-9").value(), 0);
}

TEST_F(TasksTest, ArchivingMovesOldFinishedJobsWithTheArchiveColumnsOnly) {
    // The quality log adds columns of its own to the queue, not to the archive.
    exec("ALTER TABLE agent_tasks ADD COLUMN quality_json TEXT");
    exec("ALTER TABLE agent_tasks ADD COLUMN in_progress_at TEXT");
    auto done_8 = add("research", "done 8 days ago", 2, "prep-1", R"({"entity":"Acme"})");
    auto skipped_8 = add("research", "skipped 8 days ago");
    auto done_6 = add("research", "done 6 days ago");
    auto skipped_never = add("research", "skipped by preference");
    auto pending_old = add("research", "pending for ages");
    finished(done_8, "done", "-8 days");
    finished(skipped_8, "skipped", "-8 days");
    finished(done_6, "done", "-6 days");
    // Finished, but with no finish time, as a skip by preference leaves it.
    finished(skipped_never, "skipped", std::nullopt);
    created(pending_old, "-30 days");
    // Without a WHERE this fills the extra column on every row, so the copy must name its columns
    // instead of taking all of them.
    exec("UPDATE agent_tasks SET quality_json = '{}', result = 'ok', facts_affected = 3");
    // One NULL would turn the whole concatenation NULL and hide a difference. The columns listed
    // are therefore those that have a value on the first job; parent_task_id and user_action are
    // left out because it has none.
    const std::string all_columns =
        "id || prep_id || task_type || description || priority || status || context || result || "
        "facts_affected || created_at || completed_at";
    // Read before archiving, since the row leaves this table.
    auto before = test::text_of(db, "SELECT " + all_columns + " FROM agent_tasks WHERE id = '" + done_8 + "'");

    auto moved = archive_old_tasks(db, 7);
    ASSERT_TRUE(moved) << moved.error().message();
    // Two jobs qualify: done and skipped, both finished 8 days ago. Six days is inside the limit
    // of 7, one job has no finish time, and the pending job is old by creation alone, which does
    // not count.
    EXPECT_EQ(*moved, 2);
    EXPECT_EQ(test::texts(db, "SELECT description FROM agent_tasks ORDER BY description"),
              (std::vector<std::string>{"done 6 days ago", "pending for ages", "skipped by preference"}));
    EXPECT_EQ(test::text_of(db, "SELECT " + all_columns + " FROM agent_tasks_archive WHERE id = '" + done_8 + "'"), before);
    EXPECT_EQ(archived_task_count(db).value(), 2);
    EXPECT_EQ(archive_old_tasks(db, 7).value(), 0);

    // A job already in the archive leaves the queue without a second copy.
    auto twice = add("research", "archived before");
    finished(twice, "done", "-10 days");
    exec("INSERT INTO agent_tasks_archive (id, task_type, description, status) VALUES (?1, 'research', 'old copy', 'done')",
         {twice});
    // The result counts rows copied into the archive, not rows removed from the queue: here none
    // is copied although one is deleted.
    EXPECT_EQ(archive_old_tasks(db, 7).value(), 0);
    EXPECT_EQ(test::int_of(db, "SELECT COUNT(*) FROM agent_tasks WHERE id = '" + twice + "'"), 0);
    EXPECT_EQ(test::text_of(db, "SELECT description FROM agent_tasks_archive WHERE id = '" + twice + "'"), "old copy");
}

TEST_F(TasksTest, AFailedArchiveCopyDeletesNothing) {
    auto old = add("research", "old");
    finished(old, "done", "-9 days");
    // The fault is matched by SQL text, so this string must stay in step with the statement that
    // archive_old_tasks runs.
    db.inject_fault({.sql_contains = "INSERT OR IGNORE INTO agent_tasks_archive"});
    auto r = archive_old_tasks(db, 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "disk I/O error");
    // The failure came from the copy step, and the source row is still in the queue afterwards.
    EXPECT_EQ(column(old, "status"), "done");
    EXPECT_EQ(archived_task_count(db).value(), 0);
}

TEST_F(TasksTest, ArchivedTasksPageByFinishTimeOrCreationTime) {
    for (int day = 1; day <= 25; ++day) {
        // All these rows share one creation time in January, so their order can come only from
        // completed_at. The two-digit day keeps the stored text in date order.
        exec("INSERT INTO agent_tasks_archive (id, task_type, description, status, priority, facts_affected, "
             "created_at, completed_at) VALUES (?1, 'research', 'x', 'done', 5, 0, '2026-01-01 00:00:00', ?2)",
             {"day-" + std::to_string(day), fmt::format("2026-11-{:02} 12:00:00", day)});
    }
    exec("INSERT INTO agent_tasks_archive (id, task_type, description, status, priority, facts_affected, created_at) "
         "VALUES ('never-finished', 'research', 'x', 'skipped', 5, 0, '2026-11-20 18:00:00')");
    // The second argument is a row offset and the third the page size: 26 rows give a first page
    // of 20 and a second of 6.
    auto first_page = ids(get_archived_tasks(db, 0, 20).value());
    ASSERT_EQ(first_page.size(), 20u);
    // The unfinished job sorts by its creation time, 20 November 18:00, which falls after day-20's
    // finish at noon and before day-21's.
    EXPECT_EQ(std::vector<std::string>(first_page.begin(), first_page.begin() + 7),
              (std::vector<std::string>{"day-25", "day-24", "day-23", "day-22", "day-21", "never-finished", "day-20"}));
    EXPECT_EQ(ids(get_archived_tasks(db, 20, 20).value()),
              (std::vector<std::string>{"day-6", "day-5", "day-4", "day-3", "day-2", "day-1"}));
    EXPECT_EQ(archived_task_count(db).value(), 26);
}

}  // namespace
}  // namespace qv::db
