// The four notes upkeep jobs against a fake notes assistant: the ids they read, how they end
// their job, and the page the enhancement picks on a real notebook.
#include "research/notes_jobs.h"

#include "idle_fixture.h"
#include "research/idle_jobs.h"

namespace qv::research::test {
namespace {

// Each test writes a job row with an optional JSON context, claims it and calls the handler that
// the job table holds for its kind, then reads the ending back from agent_tasks. One FakeNotes
// stands in for the assistant: it logs its calls in order and is steered through ingest_summary
// and fail. A handler that succeeds has ended its row as done or skipped, while one whose
// assistant call fails returns the error and leaves the row in_progress. Pages and their
// enhancement history are written straight into the tables.
struct NotesJobs : IdleTest {
    FakeNotes notes;

    void SetUp() override {
        IdleTest::SetUp();
        notes.install();
        // page() files its rows under this notebook id, so the two must stay the same.
        exec("INSERT INTO note_notebooks (id, title) VALUES ('nb', 'Notes')");
    }
    // Runs the kind's handler of the program's table on a claimed job, as the cycle does.
    Status run(std::string_view kind, const std::string& id) {
        auto job = claimed(id);
        // The kind must be one the table lists, since the lookup's result is used at once.
        return find_job(idle_job_table(), kind)->run(db, model.engine, job);
    }
    // No context stays absent, while a JSON value is stored as its text, so arrays and wrongly
    // typed ids reach the handler just as a test wrote them.
    std::string job(std::string_view kind, std::optional<nlohmann::json> context) {
        return add(kind, "a job", context ? std::optional(context->dump()) : std::nullopt);
    }
    // A page of `scope` whose times are SQLite modifiers of now ("-3 hours"; none = NULL).
    void page(std::string_view id, std::optional<std::string_view> document, std::optional<std::string_view> opened,
              std::string_view updated = "-1 days", std::string_view scope = "local_legacy") {
        // The bind order differs from the parameter order: scope is ?2 and the opening time comes
        // last, as ?5. SQLite computes both times from its own clock, so "-3 hours" becomes a
        // timestamp three hours back.
        exec("INSERT INTO note_pages (id, notebook_id, title, local_scope, document_json, updated_at, last_opened_at) "
             "VALUES (?1, 'nb', 'Page', ?2, ?3, datetime('now', ?4), "
             "CASE WHEN ?5 IS NULL THEN NULL ELSE datetime('now', ?5) END)",
             {id, scope, document, updated, opened});
    }
    void enhanced(std::string_view page_id, std::string_view ago) {
        // The random id lets one page have several history rows. The event type matches the one
        // the job itself reports when a scan completes.
        exec("INSERT INTO note_activity (id, event_type, title, page_id, created_at) "
             "VALUES (lower(hex(randomblob(8))), 'enhanced', 'Idle enhancement scan', ?1, datetime('now', ?2))",
             {page_id, ago});
    }
    // The page the enhancement worked on, or "none".
    std::string enhanced_page(std::optional<nlohmann::json> context = std::nullopt) {
        // Without this, a create call left by an earlier run in the same test would be returned as
        // this run's page.
        notes.calls.clear();
        auto id = job("enhance_note_page", context);
        EXPECT_TRUE(run("enhance_note_page", id));
        // The page id is the first argument of the create call; a run that skips makes no such
        // call and gives "none".
        for (const auto& c : notes.calls)
            if (c.op == "create") return c.args[0];
        return "none";
    }
};

TEST_F(NotesJobs, AMissingIdSkipsTheJob) {
    struct Case {
        const char* kind;
        std::optional<nlohmann::json> context;
        const char* result;
    };
    // In order: no context at all, an id of the wrong type, an empty id, a context that is not an
    // object, and a key spelled in another style. Each counts as a missing id, and the run still
    // succeeds.
    const Case cases[] = {
        {"notes_ingest_meeting", std::nullopt, "missing session_id"},
        {"notes_ingest_meeting", nlohmann::json{{"session_id", 7}}, "missing session_id"},
        {"notes_ai_block_refresh", nlohmann::json{{"work_id", ""}}, "missing work_id"},
        {"standing_refresh", nlohmann::json::array({"w1"}), "missing work_id"},
        {"standing_refresh", nlohmann::json{{"workId", "w1"}}, "missing work_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.kind, c.context ? c.context->dump() : "none"));
        auto id = job(c.kind, c.context);
        EXPECT_TRUE(run(c.kind, id));
        EXPECT_EQ(ending(id), Ending("skipped", c.result));
    }
    // job() can store only valid JSON or nothing, so the broken text is put in with an UPDATE
    // before the job is claimed.
    const std::string not_json = job("standing_refresh", std::nullopt);
    exec("UPDATE agent_tasks SET context = 'not json' WHERE id = ?1", {not_json});
    EXPECT_TRUE(run("standing_refresh", not_json));
    EXPECT_EQ(ending(not_json), Ending("skipped", "missing work_id"));
    EXPECT_TRUE(notes.calls.empty());
}

TEST_F(NotesJobs, TheRefreshesRunOnePassOfTheirWork) {
    struct Case {
        const char* kind;
        const char* op;
        const char* result;
    };
    for (auto c : {Case{"notes_ai_block_refresh", "refresh_idle", "Refreshed living Notes Qel block"},
                   Case{"standing_refresh", "refresh_standing", "Standing-mode Qel refresh complete"}}) {
        SCOPED_TRACE(c.kind);
        // Both kinds log to the same fake; clearing it lets the whole list be compared, which
        // proves exactly one call per job.
        notes.calls.clear();
        auto id = job(c.kind, nlohmann::json{{"work_id", "w-7"}});
        EXPECT_TRUE(run(c.kind, id));
        EXPECT_EQ(notes.calls, (std::vector<FakeNotes::Call>{{c.op, {"w-7"}}}));
        EXPECT_EQ(ending(id), Ending("done", c.result));
        EXPECT_EQ(col(id, "facts_affected"), "1");
    }
}

TEST_F(NotesJobs, TheIngestCountsTheProposalsItMade) {
    struct Case {
        nlohmann::json summary;
        const char* result;
        const char* facts;
    };
    // Only a whole number under "created" is counted. The text "3", the fraction 2.5, a missing
    // key and a summary that is an array all count as 0, and the job still ends as done.
    const Case cases[] = {
        {{{"created", 3}}, "Prepared 3 Notes proposal(s)", "3"},
        {{{"created", 0}}, "Prepared 0 Notes proposal(s)", "0"},
        {{{"skipped", 4}}, "Prepared 0 Notes proposal(s)", "0"},
        {{{"created", "3"}}, "Prepared 0 Notes proposal(s)", "0"},
        {{{"created", 2.5}}, "Prepared 0 Notes proposal(s)", "0"},
        {nlohmann::json::array(), "Prepared 0 Notes proposal(s)", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary.dump());
        notes.ingest_summary = c.summary;
        auto id = job("notes_ingest_meeting", nlohmann::json{{"session_id", "s-1"}});
        EXPECT_TRUE(run("notes_ingest_meeting", id));
        EXPECT_EQ(ending(id), Ending("done", c.result));
        EXPECT_EQ(col(id, "facts_affected"), c.facts);
    }
    // The log is not cleared between the cases, so this looks at the last call only.
    EXPECT_EQ(notes.calls.back(), (FakeNotes::Call{"ingest", {"s-1"}}));
}

TEST_F(NotesJobs, FailuresEndTheJobWithTheirError) {
    const std::pair<const char*, nlohmann::json> jobs[] = {
        {"notes_ingest_meeting", {{"session_id", "s-1"}}},
        {"notes_ai_block_refresh", {{"work_id", "w-1"}}},
        {"standing_refresh", {{"work_id", "w-1"}}},
        {"enhance_note_page", {{"page_id", "p-1"}}},
    };
    // The enhancement skips a page without content, so it needs this one to get as far as the
    // progress write and the assistant.
    page("p-1", R"({"root":{}})", "-1 hours");

    // A progress text that cannot be written ends the job before the notes assistant is asked.
    exec("CREATE TRIGGER refuse_progress BEFORE UPDATE OF result ON agent_tasks WHEN NEW.status = 'in_progress' "
         "BEGIN SELECT RAISE(ABORT, 'progress refused'); END");
    for (const auto& [kind, context] : jobs) {
        SCOPED_TRACE(kind);
        auto ran = run(kind, job(kind, context));
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().message(), "progress refused");
    }
    EXPECT_TRUE(notes.calls.empty());
    // The trigger has to go before the next loop, or each job would fail on its progress text
    // again and not reach the assistant.
    exec("DROP TRIGGER refuse_progress");

    notes.fail = "model server gone";
    for (const auto& [kind, context] : jobs) {
        SCOPED_TRACE(kind);
        auto id = job(kind, context);
        auto ran = run(kind, id);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().message(), "model server gone");
        // The handler passes the error up and does not close the row itself.
        EXPECT_EQ(col(id, "status"), "in_progress");
    }

    // Empty hooks take the fake out of the way, so the error is now the job's own and not the text
    // in notes.fail. This comes last because nothing installs the fake again.
    set_idle_notes_hooks({});
    for (const auto& [kind, context] : jobs) {
        SCOPED_TRACE(kind);
        auto ran = run(kind, job(kind, context));
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().message(), "Notes assistant not available");
    }
}

TEST_F(NotesJobs, TheEnhancementAsksForOneOnceWorkAndRecordsIt) {
    page("p-1", R"({"root":{"children":[]}})", "-1 hours");
    auto id = job("enhance_note_page", nlohmann::json{{"page_id", "p-1"}});
    EXPECT_TRUE(run("enhance_note_page", id));
    const std::string prompt =
        "Scan this page and propose in-place enhancements for any named concept, framework, step list, technique, "
        "or reference that is mentioned but not elaborated. Anchor each proposal to the existing block so the "
        "section updates where it lives. Skip anything whose canonical content you don't know — empty is better "
        "than invented.";
    // Comparing the whole list fixes the order too. The id "work-1" that comes from create is
    // passed to complete along with the page's stored document and the same prompt, and it appears
    // again in the job's result.
    EXPECT_EQ(notes.calls,
              (std::vector<FakeNotes::Call>{
                  {"create", {"p-1", R"({"targetPreview":"page-level enhancement scan"})", prompt, "once", "local_first"}},
                  {"complete", {"work-1", R"({"root":{"children":[]}})", prompt}},
                  {"activity", {"enhanced", "Idle enhancement scan", "Looked for named-but-not-elaborated concepts",
                                "p-1"}},
              }));
    EXPECT_EQ(ending(id), Ending("done", "Enhancement scan complete (work work-1)"));
    EXPECT_EQ(col(id, "facts_affected"), "1");
}

TEST_F(NotesJobs, TheEnhancementPicksTheLatestPageNotEnhancedForADay) {
    page("never", "{\"a\":1}", "-5 hours");
    page("recent", "{\"a\":1}", "-1 minutes");
    enhanced("recent", "-3 hours");
    // Opened most recently of all, so it would win if the scope did not count.
    page("other-scope", "{\"a\":1}", "-1 seconds", "-1 days", "account:someone-else");
    // With no opening time it ranks by its change 6 hours ago, behind "never" at 5 hours. Its last
    // enhancement, 25 hours back, is just outside the 24-hour window.
    page("stale-enhanced", "{\"a\":1}", std::nullopt, "-6 hours");
    enhanced("stale-enhanced", "-25 hours");
    // The page opened last that was not enhanced in 24 hours, another scope's never.
    EXPECT_EQ(enhanced_page(), "never");
    enhanced("never", "-1 minutes");
    // Never opened: its change time counts. A blank page id is no page id.
    EXPECT_EQ(enhanced_page(nlohmann::json{{"page_id", " \t"}}), "stale-enhanced");
    // A page named in the context is enhanced whatever its history.
    EXPECT_EQ(enhanced_page(nlohmann::json{{"page_id", "recent"}}), "recent");

    // Now "never", "recent" and this page all have an enhancement within 24 hours, and the fourth
    // page is out of scope. Nothing is left to pick, which is a skip and not an error.
    enhanced("stale-enhanced", "-1 hours");
    auto id = job("enhance_note_page", std::nullopt);
    EXPECT_TRUE(run("enhance_note_page", id));
    EXPECT_EQ(ending(id), Ending("skipped", "no eligible page (all enhanced recently)"));
}

TEST_F(NotesJobs, APageWithoutContentOrOutsideTheScopeIsNotEnhanced) {
    // Whitespace alone counts as no content, the same as a NULL document.
    page("blank", "  \n ", "-1 hours");
    page("empty", std::nullopt, "-2 hours");
    page("theirs", "{\"a\":1}", "-1 hours", "-1 days", "account:someone-else");
    for (const char* p : {"blank", "empty"}) {
        SCOPED_TRACE(p);
        auto id = job("enhance_note_page", nlohmann::json{{"page_id", p}});
        EXPECT_TRUE(run("enhance_note_page", id));
        EXPECT_EQ(ending(id), Ending("skipped", "page has no document content"));
    }
    // A page of another scope is not found by the query, so the run fails with the database's
    // message where an empty page would only be skipped.
    auto ran = run("enhance_note_page", job("enhance_note_page", nlohmann::json{{"page_id", "theirs"}}));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "Query returned no rows");
    EXPECT_TRUE(notes.calls.empty());
}

}  // namespace
}  // namespace qv::research::test
