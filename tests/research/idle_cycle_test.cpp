// One idle cycle: its gates, the stuck-job release and the claim, the standing works it queues,
// the dispatch by kind and the refill of an empty queue.
#include "research/idle_cycle.h"

#include <map>

#include "agent/tool_context.h"
#include "idle_fixture.h"
#include "llm/llm_priority.h"

namespace qv::research::test {
namespace {

namespace priority = llm::llm_priority;

// Runs whole idle cycles against a real job table while every outside influence is replaced by a
// seam. SetUp mirrors the program's kind table with handlers that note (kind, job id) in ran and
// complete the job, so a test sees both what was dispatched and how the row ended. Tests queue
// rows with add, bend a gate, a clock or a seam, call ran_cycle, then compare the rows, ran and
// the captured log. A cycle answers true when it took a job, even one it had to skip, and false
// when it was gated, lost the claim or found nothing to take.
struct IdleCycle : IdleTest {
    // Every kind of the program's table, each handler recording the job and completing it.
    JobTable jobs;
    std::vector<std::pair<std::string, std::string>> ran;   // (kind, job id)
    CycleSeams seams;
    FakeNotes notes;   // no standing work is due

    void SetUp() override {
        // The base SetUp clears the notes hooks, so it has to run before notes.install(); the
        // other way round the fake would be wiped out.
        IdleTest::SetUp();
        notes.install();
        for (const auto& kind : idle_job_table()) {
            // Completing the job matters as much as recording it: a handler that left its row
            // in_progress would make the "done" checks fail.
            jobs.push_back({kind.task_type, [this](db::Database& d, const llm::SharedLlmEngine&, const db::AgentTask& t) {
                                ran.emplace_back(t.task_type, t.id);
                                return db::complete_task(d, t.id, "ok", 0);
                            }});
        }
        // The seam holds a pointer, so a test that later replaces an entry of jobs changes what
        // the next cycle runs.
        seams.jobs = &jobs;
        // Zero new jobs makes a cycle on an empty queue end quietly with false, which keeps row
        // counts exact and lets a drain loop stop.
        seams.maintenance = [](db::Database&, const llm::SharedLlmEngine&) -> Result<std::int64_t> { return 0; };
    }
    Result<bool> cycle() { return run_idle_cycle_with(db, model.engine, seams); }
    // Folds an error into false after reporting it as a test failure, so a loop on ran_cycle()
    // also ends when a cycle fails. Tests that expect an error call cycle() instead.
    bool ran_cycle() {
        auto r = cycle();
        EXPECT_TRUE(r) << r.error().describe();
        return r.value_or(false);
    }
    // Backdates a job by SQLite time modifiers such as "-3 minutes". Passing nullopt binds NULL,
    // and datetime('now', NULL) is NULL, so started_at ends up empty, as on a row whose claim was
    // not stamped.
    void started(const std::string& id, std::string_view created_ago, std::optional<std::string_view> started_ago) {
        exec("UPDATE agent_tasks SET status = 'in_progress', created_at = datetime('now', ?2), "
             "started_at = datetime('now', ?3) WHERE id = ?1",
             {id, created_ago, started_ago});
    }
    std::vector<std::string> idle_lines() const { return logs.lines_starting("[idle]"); }
};

TEST_F(IdleCycle, WithoutAModelNothingIsReadOrWritten) {
    const std::string stuck = add("research");
    started(stuck, "-10 minutes", "-10 minutes");
    const std::string waiting = add("clean");
    // A nonzero search count acts as a marker: a cycle that passes its gates resets it to 0, so
    // finding 3 afterwards shows this one stopped earlier.
    agent::SEARCH_COUNT.store(3);
    llm::SharedLlmEngine empty;
    // The missing model is an ordinary false and not an error, and it comes before the stuck-job
    // release: the job claimed ten minutes ago stays in_progress.
    EXPECT_EQ(run_idle_cycle_with(db, empty, seams), false);
    EXPECT_EQ(col(stuck, "status"), "in_progress");
    EXPECT_EQ(col(waiting, "status"), "pending");
    EXPECT_EQ(agent::SEARCH_COUNT.load(), 3u);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(IdleCycle, APauseThatEndsNowDoesNotBlockOneThatEndsLaterDoes) {
    const std::string job = add("clean");
    agent::SEARCH_COUNT.store(3);
    agent::FETCH_COUNT.store(2);
    // The pause deadline is exclusive. With the clock standing still, a deadline of now() + 1
    // still blocks the cycle, while a deadline equal to now() lets it through.
    priority::BACKGROUND_RESEARCH_PAUSED_UNTIL_MS.store(now() + 1);
    EXPECT_FALSE(ran_cycle());
    EXPECT_EQ(idle_lines(), std::vector<std::string>{"[idle] Skipping cycle — meeting_focus_active"});
    EXPECT_EQ(col(job, "status"), "pending");
    EXPECT_EQ(agent::SEARCH_COUNT.load(), 3u);

    priority::BACKGROUND_RESEARCH_PAUSED_UNTIL_MS.store(now());
    EXPECT_TRUE(ran_cycle());
    EXPECT_EQ(col(job, "status"), "done");
    // Both counters return to zero once a cycle is let through; the blocked cycle above left the
    // search count at 3.
    EXPECT_EQ(agent::SEARCH_COUNT.load(), 0u);
    EXPECT_EQ(agent::FETCH_COUNT.load(), 0u);
}

TEST_F(IdleCycle, UserWorkOrLiveWorkClosesTheGate) {
    const std::string job = add("clean");
    struct Case {
        const char* reason;
        std::atomic<std::uint64_t>* deadline;
    };
    for (auto c : {Case{"user_priority_active", &priority::USER_PRIORITY_UNTIL_MS},
                   Case{"live_priority_active", &priority::LIVE_PRIORITY_UNTIL_MS}}) {
        SCOPED_TRACE(c.reason);
        logs.clear();
        c.deadline->store(now() + 5000);
        EXPECT_FALSE(ran_cycle());
        EXPECT_EQ(idle_lines(), std::vector<std::string>{fmt::format("[idle] Skipping cycle — {}", c.reason)});
        // Clearing the deadline keeps the first case from closing the gate in the second, which
        // would log the wrong reason.
        c.deadline->store(0);
    }
    EXPECT_EQ(col(job, "status"), "pending");
}

TEST_F(IdleCycle, UserWorkBetweenPickAndClaimLeavesTheJobPending) {
    const std::string job = add("clean", "Tidy facts");
    // after_pick runs once a job is chosen but before it is claimed. Raising user priority there
    // passes the first gate check and is caught by the second one.
    seams.after_pick = [this](const db::AgentTask&) { priority::USER_PRIORITY_UNTIL_MS.store(now() + 10000); };
    EXPECT_FALSE(ran_cycle());
    // The "Executing" line is written before the second gate check, so it appears even though no
    // handler runs.
    EXPECT_EQ(idle_lines(), (std::vector<std::string>{"[idle] Executing: clean — Tidy facts",
                                                      "[idle] Skipping task before execution — user_priority_active"}));
    // Because the gate is checked again before the claim, the row needs no undoing: it is still
    // pending with no result, and a later cycle can take it.
    EXPECT_EQ(ending(job), Ending("pending", "NULL"));
    EXPECT_TRUE(ran.empty());
}

TEST_F(IdleCycle, AJobRunningTooLongSinceItsClaimIsReleased) {
    const std::string stuck = add("research");
    started(stuck, "-3 minutes", "-3 minutes");
    // The release happens within the cycle but does not count as taking a job. The released row
    // becomes skipped, not pending, so the queue is empty and the answer is false.
    EXPECT_FALSE(ran_cycle());
    EXPECT_EQ(ending(stuck),
              Ending("skipped", "Timed out — task took too long or crashed"));
    // A released job did not finish, so its completion time stays empty although its status is
    // final.
    EXPECT_EQ(col(stuck, "completed_at"), "NULL");
    EXPECT_TRUE(logs.contains("[idle] Recovered 1 stuck in_progress tasks"));
}

TEST_F(IdleCycle, TheReleaseSparesLivingRefreshesAndRecentClaims) {
    // This kind is exempt from the release by its type: at ten minutes since the claim it is far
    // older than the three minutes that get a research job released.
    const std::string living = add("notes_ai_block_refresh");
    started(living, "-10 minutes", "-10 minutes");
    const std::string queued_long_ago = add("research");
    // Creation time must not count once a claim time exists. This job waited almost five minutes
    // but has been running for ten seconds, so judging it by created_at would release live work.
    started(queued_long_ago, "-5 minutes", "-10 seconds");
    // A row claimed before claims were stamped counts from its creation.
    const std::string legacy_recent = add("clean");
    started(legacy_recent, "-30 seconds", std::nullopt);
    const std::string legacy_old = add("clean");
    started(legacy_old, "-3 minutes", std::nullopt);
    EXPECT_FALSE(ran_cycle());
    // With these three spared, the one recovered job in the log can only be legacy_old, whose
    // three minutes are counted from its creation.
    for (const auto& id : {living, queued_long_ago, legacy_recent}) EXPECT_EQ(col(id, "status"), "in_progress");
    EXPECT_EQ(col(legacy_old, "status"), "skipped");
    EXPECT_TRUE(logs.contains("[idle] Recovered 1 stuck in_progress tasks"));
}

TEST_F(IdleCycle, TwoCyclesOnOnePendingJobRunItOnce) {
    const std::string job = add("clean");
    std::optional<Result<bool>> inner;
    // Runs a complete second cycle in the gap between the outer cycle's pick and its claim, which
    // reproduces the race of two cycles without threads.
    seams.after_pick = [&](const db::AgentTask&) {
        if (inner) return;
        CycleSeams plain = seams;
        // The nested cycle needs the hook removed: inner is assigned after that cycle returns, so
        // the check above would still see it empty and the calls would recurse.
        plain.after_pick = nullptr;
        inner = run_idle_cycle_with(db, model.engine, plain);
    };
    // The outer cycle loses the claim and reports false, though the job it picked was run by the
    // inner one.
    EXPECT_FALSE(ran_cycle());
    ASSERT_TRUE(inner && *inner);
    EXPECT_TRUE(**inner);
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(col(job, "status"), "done");
    EXPECT_TRUE(logs.contains(fmt::format("[idle] Task {} was taken by another cycle", job)));
    // The claim is stamped, and a claim of a job no longer pending changes nothing.
    EXPECT_NE(col(job, "started_at"), "NULL");
    // The claim is conditional on the pending status; this is what decides the race. A lost claim
    // is a plain false, not an error, and leaves the finished row as it was.
    EXPECT_EQ(db::mark_task_in_progress(db, job), false);
    EXPECT_EQ(col(job, "status"), "done");
}

TEST_F(IdleCycle, DueStandingWorksGetOneOpenRefreshEach) {
    notes.due = {"w1", "w2", "w3", "w4"};
    notes.install();
    EXPECT_TRUE(ran_cycle());
    // The cycle asks for at most four due works, and asks before it does anything else with the
    // notes assistant.
    EXPECT_EQ(notes.calls.front(), (FakeNotes::Call{"list_due", {"4"}}));
    auto rows = qv::test::texts(db, "SELECT description || '|' || priority || '|' || context || '|' || status "
                                    "FROM agent_tasks ORDER BY created_at, rowid");
    // Queueing comes before the pick within one cycle, so w1's refresh is already done while the
    // other three wait. Each job names its work in the JSON context, which is also where a still
    // open refresh can be recognised.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "Standing-mode Qel refresh (w1)|4|{\"work_id\":\"w1\"}|done",
                        "Standing-mode Qel refresh (w2)|4|{\"work_id\":\"w2\"}|pending",
                        "Standing-mode Qel refresh (w3)|4|{\"work_id\":\"w3\"}|pending",
                        "Standing-mode Qel refresh (w4)|4|{\"work_id\":\"w4\"}|pending",
                    }));
    // w1's job is done and w1 is still due: it gets a new one; the others keep theirs.
    EXPECT_TRUE(ran_cycle());
    // Four rows from the first cycle plus one new row for w1 make five. Works w2 to w4 were due
    // again too, but their refreshes were still pending when the list was read, so they got no
    // second row.
    EXPECT_EQ(qv::test::count_rows(db, "agent_tasks", "task_type = 'standing_refresh'"), 5);
    EXPECT_EQ(qv::test::count_rows(db, "agent_tasks", "context LIKE '%\"w1\"%'"), 2);
}

TEST_F(IdleCycle, AFailingStandingWorkListIsLoggedAndTheCycleGoesOn) {
    // Set after install, yet effective, because the fake's hooks read its fields at the time of
    // the call.
    notes.fail = "notes store busy";
    const std::string job = add("clean");
    EXPECT_TRUE(ran_cycle());
    EXPECT_TRUE(logs.contains("[idle] enqueue_due_standing_works failed: notes store busy"));
    EXPECT_EQ(col(job, "status"), "done");
}

TEST_F(IdleCycle, WithoutTheNotesAssistantNoStandingWorkIsQueued) {
    // Empty hooks stand for a program without the notes assistant. The cycle must treat them as
    // nothing due instead of calling through them.
    set_idle_notes_hooks({});
    const std::string job = add("clean");
    EXPECT_TRUE(ran_cycle());
    EXPECT_EQ(col(job, "status"), "done");
    EXPECT_EQ(qv::test::count_rows(db, "agent_tasks"), 1);
}

TEST_F(IdleCycle, EveryKindReachesItsHandler) {
    std::vector<std::string> kinds;
    for (const auto& kind : idle_job_table()) kinds.emplace_back(kind.task_type);
    // The literal list pins the names and the order of the program's table. Adding, renaming or
    // moving a kind has to be repeated here.
    EXPECT_EQ(kinds, (std::vector<std::string>{"research", "scan_transcript", "review_research", "generate_notes",
                                               "meeting_audit", "scan_prep", "clean", "notes_ingest_meeting",
                                               "standing_refresh", "refine_notes", "review_commitments",
                                               "notes_ai_block_refresh", "prune_noise", "deepen", "validate",
                                               "consolidate", "enhance_note_page"}));
    std::map<std::string, std::string> queued;   // kind -> job id
    for (const auto& kind : kinds) queued[kind] = add(kind);
    // Drains the queue one job per cycle. It ends because the handlers complete their jobs and the
    // maintenance seam adds none.
    while (ran_cycle()) {
    }
    EXPECT_EQ(ran.size(), kinds.size());
    // Compares by kind and not by position, so the order in which the queue hands out the jobs
    // stays free.
    for (const auto& [kind, id] : ran) EXPECT_EQ(queued[kind], id) << kind;
}

TEST_F(IdleCycle, JobsThatCannotRunAreSkippedAndCountAsTaken) {
    struct Case {
        const char* type;
        const char* result;
    };
    // Kinds match exactly: a capital letter or a trailing space is enough to make "clean" unknown.
    for (auto c : {Case{"mystery", "unknown task type"}, Case{"Clean", "unknown task type"},
                   Case{"clean ", "unknown task type"}}) {
        SCOPED_TRACE(c.type);
        const std::string job = add(c.type);
        // True although no handler ran: the job was claimed and given a final status, so the next
        // cycle moves on to other work.
        EXPECT_TRUE(ran_cycle());
        EXPECT_EQ(ending(job), Ending("skipped", c.result));
    }
    // The queue never hands out a review item, even one forced back to pending; should one
    // reach dispatch, it is skipped.
    const std::string review = add("user_review");
    exec("UPDATE agent_tasks SET status = 'pending' WHERE id = ?1", {review});
    EXPECT_FALSE(ran_cycle());
    EXPECT_EQ(col(review, "status"), "pending");
    // Calls dispatch directly, since the queue withholds this kind. The job has to be claimed
    // first, and skipping it counts as success for the caller.
    EXPECT_TRUE(dispatch_idle_job(db, model.engine, jobs, claimed(review)));
    EXPECT_EQ(ending(review), Ending("skipped", "needs user approval"));
    EXPECT_TRUE(ran.empty());
}

TEST_F(IdleCycle, AFailingHandlerSkipsItsJobWithTheError) {
    // Replaces the recording handler of the first kind with one that fails; the cycle sees it
    // through the pointer in seams.
    jobs[0].run = [](db::Database&, const llm::SharedLlmEngine&, const db::AgentTask&) -> Status {
        return fail("search engine unreachable");
    };
    const std::string job = add(jobs[0].task_type);
    // A handler's error ends with its job and is not passed on by the cycle, so one bad job cannot
    // stop the worker.
    EXPECT_TRUE(ran_cycle());
    EXPECT_EQ(ending(job), Ending("skipped", "error: search engine unreachable"));
    EXPECT_TRUE(logs.contains(fmt::format("[idle] Task {} failed: search engine unreachable", job)));
}

TEST_F(IdleCycle, TheProgramsOwnTableRunsTheKindsHandler) {
    // A null table selects the program's own handlers. The context lacks an entity, so the real
    // validate handler gives up early with a reason only it would write.
    seams.jobs = nullptr;
    const std::string job = add("validate", "a job", R"({"attribute": "ceo"})");
    EXPECT_TRUE(ran_cycle());
    EXPECT_EQ(ending(job), Ending("skipped", "missing entity"));
}

TEST_F(IdleCycle, TheDescriptionIsLoggedCutOnACharacterBoundary) {
    // 79 ASCII bytes, then a two-byte character over bytes 80 and 81.
    std::string description = std::string(79, 'a') + "é" + std::string(119, 'b');
    ASSERT_EQ(description.size(), 200u);
    add("clean", description);
    EXPECT_TRUE(ran_cycle());
    EXPECT_TRUE(logs.contains("[idle] Executing: clean — " + std::string(79, 'a')));
    add("clean", "Tidy é");
    EXPECT_TRUE(ran_cycle());
    EXPECT_TRUE(logs.contains("[idle] Executing: clean — Tidy é"));
}

TEST_F(IdleCycle, AnEmptyQueueIsRefilledForTheNextCycle) {
    int asked = 0;
    seams.maintenance = [&](db::Database& d, const llm::SharedLlmEngine&) -> Result<std::int64_t> {
        ++asked;
        if (!db::add_agent_task(d, {.task_type = "clean", .description = "Tidy"})) return fail("queue");
        return 1;
    };
    // The refilling cycle answers false even though it has just queued a job. New work waits for
    // the next cycle and its gates.
    EXPECT_FALSE(ran_cycle());
    EXPECT_TRUE(logs.contains("[idle] Generated 1 new tasks"));
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(ran_cycle());
    EXPECT_EQ(ran.size(), 1u);
    // Still one after two cycles: the second found a job waiting and did not ask for maintenance.
    EXPECT_EQ(asked, 1);

    seams.maintenance = [](db::Database&, const llm::SharedLlmEngine&) -> Result<std::int64_t> {
        return fail("facts unreadable");
    };
    // Unlike a handler's error, a maintenance error leaves the cycle as a failure, with a prefix
    // that names the step.
    auto r = cycle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "maintenance jobs: facts unreadable");
}

TEST_F(IdleCycle, AnEmptyQueueIsRefilledByTheProgramsMaintenanceForTheNextCycle) {
    // A null seam selects the program's own maintenance, as a null job table selects its handlers.
    seams.maintenance = nullptr;
    EXPECT_FALSE(ran_cycle());   // an empty store: only the meeting audit is due
    EXPECT_TRUE(logs.contains("[idle] Generated 1 new tasks"));
    EXPECT_EQ(qv::test::count_rows(db, "agent_tasks", "task_type = 'meeting_audit' AND status = 'pending'"), 1);
    EXPECT_TRUE(ran_cycle());
}

}  // namespace
}  // namespace qv::research::test
