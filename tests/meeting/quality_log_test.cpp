// The quality log on a real SQLite file: its table and the quality columns of the task queue,
// benchmark rows, and closing an agent task by its benchmark.
#include <gtest/gtest.h>

#include "core/time.h"
#include "db/agent_tasks.h"
#include "db/db_test_support.h"
#include "meeting/grounding/quality_log.h"
#include "support/temp_dir.h"

namespace qv::meeting::grounding {
namespace quality_log_test {

// Listed in the order the schema step adds them. The tests compare whole vectors, so a reordering
// fails as well as a missing column.
const std::vector<std::string> kQualityColumns = {"acceptance_json", "progress_json",        "quality_json",
                                                  "blocked_reason",  "coverage_cursor_json", "in_progress_at"};

// The content and the evidence flag choose the status: a brief of 40 words is ready, the same
// brief without evidence drops to 70 and needs more work, and empty content is blocked.
QualityBenchmarkResult result_of(ArtifactType type, std::string content, bool with_evidence = true) {
    QualityBenchmarkInput in(type, std::move(content));
    in.why_it_matters = "It sets the launch date.";
    if (with_evidence) in.evidence_refs = {nlohmann::json{{"quote", "legal needs one more pass"}}};
    return benchmark_artifact(in);
}

std::string words(int n) {
    std::string s = "Launch";
    for (int i = 1; i < n; ++i) s += " moved";
    return s;
}

struct QualityLogTest : ::testing::Test {
    // The directory must be declared before the database, which is opened inside it. Members are
    // destroyed in reverse order, so the database goes first.
    test::TempDir dir{"quality-log"};
    db::Database db = test::open_db(dir.path());

    std::string add_task() {
        // ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty id
        // is returned.
        auto id = db::add_agent_task(db, {.task_type = "generate_notes", .description = "Brief for Acme"});
        EXPECT_TRUE(id) << id.error().message();
        return id.value_or("");
    }
    // Column names cannot be bound as SQL parameters, so the statement is put together from
    // strings. A NULL column comes back as the text "NULL".
    std::string task_column(const std::string& id, std::string_view col) {
        return test::text_of(db, "SELECT " + std::string(col) + " FROM agent_tasks WHERE id = '" + id + "'");
    }
    // Keeps the table's own column order, so comparing the result with kQualityColumns checks the
    // order too.
    std::vector<std::string> quality_columns_present() {
        std::vector<std::string> present;
        for (const auto& name : test::column_names(db, "agent_tasks"))
            if (std::find(kQualityColumns.begin(), kQualityColumns.end(), name) != kQualityColumns.end())
                present.push_back(name);
        return present;
    }
};

TEST_F(QualityLogTest, CreatesTheTableAsWrittenAndTheTaskColumnsInOrder) {
    ASSERT_TRUE(ensure_quality_benchmark_schema(db));
    // SQLite keeps the statement's text with its line breaks and indentation, so even re-indenting
    // the SQL in the code fails this comparison.
    EXPECT_EQ(test::text_of(db, "SELECT sql FROM sqlite_master WHERE name = 'ai_quality_benchmarks'"),
              "CREATE TABLE ai_quality_benchmarks (\n"
              "            id TEXT PRIMARY KEY,\n"
              "            owner_type TEXT NOT NULL,\n"
              "            owner_id TEXT NOT NULL,\n"
              "            artifact_type TEXT NOT NULL,\n"
              "            artifact_id TEXT,\n"
              "            status TEXT NOT NULL,\n"
              "            score INTEGER NOT NULL,\n"
              "            result_json TEXT NOT NULL,\n"
              "            created_at TEXT DEFAULT (datetime('now'))\n"
              "        )");
    // The TEXT primary key gets an automatic index whose sql is NULL; the filter leaves that one
    // out.
    EXPECT_EQ(test::texts(db, "SELECT sql FROM sqlite_master WHERE tbl_name = 'ai_quality_benchmarks' AND "
                              "type = 'index' AND sql IS NOT NULL ORDER BY name"),
              (std::vector<std::string>{
                  "CREATE INDEX idx_ai_quality_artifact\n            ON ai_quality_benchmarks(artifact_type, "
                  "artifact_id, created_at DESC)",
                  "CREATE INDEX idx_ai_quality_owner\n            ON ai_quality_benchmarks(owner_type, owner_id, "
                  "created_at DESC)"}));
    auto columns = test::column_names(db, "agent_tasks");
    // Guards the iterator arithmetic below, which would be undefined with fewer than six columns.
    ASSERT_GE(columns.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(columns.end() - 6, columns.end()), kQualityColumns);
}

TEST_F(QualityLogTest, PresentColumnsAreOnlyReadAndAFailedAlterStopsTheStep) {
    // Fails the second of the six ALTER statements. The column added before it stays, so an
    // interrupted step leaves a partly extended table behind.
    db.inject_fault({.sql_contains = "ALTER TABLE agent_tasks ADD COLUMN progress_json"});
    auto failed = ensure_quality_benchmark_schema(db);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "disk I/O error");
    EXPECT_EQ(quality_columns_present(), std::vector<std::string>{"acceptance_json"}) << "later columns not looked at";

    // The fault is used up by now, and a second run must add just the five columns still absent.
    ASSERT_TRUE(ensure_quality_benchmark_schema(db));
    EXPECT_EQ(quality_columns_present(), kQualityColumns);
    // This fault would hit any ALTER. That it is still pending after a successful call proves none
    // was issued.
    db.inject_fault({.sql_contains = "ALTER TABLE"});
    ASSERT_TRUE(ensure_quality_benchmark_schema(db));
    EXPECT_TRUE(db.fault_pending()) << "no ALTER ran when every column exists";
    db.clear_fault();
}

TEST_F(QualityLogTest, RecordsOneRowFromTheResult) {
    auto result = result_of(ArtifactType::Decision, words(18));
    ASSERT_TRUE(record_quality_benchmark(db, "note_qel_work", "work-1", "note-9", result));
    // Same owner id under another owner type and without an artifact, which must be stored as NULL
    // and not as an empty string.
    ASSERT_TRUE(record_quality_benchmark(db, "note_qel_proposal", "work-1", std::nullopt, result));
    // In SQL, joining a NULL with || makes the whole result NULL, hence the COALESCE around
    // artifact_id.
    EXPECT_EQ(test::texts(db, "SELECT owner_type || '|' || owner_id || '|' || artifact_type || '|' || "
                              "COALESCE(artifact_id, 'NULL') || '|' || status || '|' || score FROM "
                              "ai_quality_benchmarks ORDER BY owner_type"),
              (std::vector<std::string>{"note_qel_proposal|work-1|decision|NULL|ready|100",
                                        "note_qel_work|work-1|decision|note-9|ready|100"}));
    EXPECT_EQ(test::text_of(db, "SELECT result_json FROM ai_quality_benchmarks WHERE artifact_id = 'note-9'"),
              result.to_json().dump());
    EXPECT_EQ(test::int_of(db, "SELECT COUNT(DISTINCT id) FROM ai_quality_benchmarks"), 2);
}

// Ready closes the task as "done"; the other two statuses are written under their own names and
// leave it open to further work.
TEST_F(QualityLogTest, ClosingATaskFollowsItsBenchmark) {
    struct Case {
        const char* name;
        QualityBenchmarkResult result;
        std::string status;
        bool stamps;
    };
    const Case cases[] = {
        {"ready", result_of(ArtifactType::Brief, words(40)), "done", true},
        {"needs_more_work", result_of(ArtifactType::Brief, words(40), false), "needs_more_work", false},
        {"blocked", result_of(ArtifactType::Brief, ""), "blocked", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = add_task();
        // An old completion time is planted first, so that a fresh stamp can be told from one left
        // alone.
        ASSERT_TRUE(db.execute("UPDATE agent_tasks SET completed_at = '2020-01-02 03:04:05' WHERE id = ?1", {id}));
        // The quality columns were not created beforehand, so this call has to bring the schema up
        // to date itself before it updates the task.
        ASSERT_TRUE(finish_task_with_quality(db, id, "Wrote the brief", 3, c.result));
        EXPECT_EQ(task_column(id, "status"), c.status);
        EXPECT_EQ(task_column(id, "result"), "Wrote the brief");
        EXPECT_EQ(task_column(id, "facts_affected"), "3");
        EXPECT_EQ(task_column(id, "quality_json"), c.result.to_json().dump());
        // The summary is stored for needs_more_work as well as for blocked; a finished task has
        // NULL here.
        EXPECT_EQ(task_column(id, "blocked_reason"), c.stamps ? "NULL" : c.result.summary());
        auto completed = task_column(id, "completed_at");
        if (c.stamps) {
            auto t = parse_sqlite_utc(completed);
            ASSERT_TRUE(t) << completed;
            // Two minutes of tolerance cover a slow run, yet the planted 2020 stamp would still
            // fail.
            EXPECT_LT(std::abs(epoch_seconds(*t) - epoch_seconds_now()), 120);
        } else {
            EXPECT_EQ(completed, "2020-01-02 03:04:05");
        }
        EXPECT_EQ(test::int_of(db, "SELECT COUNT(*) FROM ai_quality_benchmarks WHERE owner_type = 'agent_task' AND "
                                   "artifact_id IS NULL AND owner_id = '" + id + "'"),
                  1);
    }
    EXPECT_EQ(result_of(ArtifactType::Brief, words(40), false).summary(),
              "needs_more_work quality score 70/100: artifact lacks usable evidence references");
}

TEST_F(QualityLogTest, AnUnknownTaskStillGetsItsRowAndAFailedUpdateKeepsIt) {
    auto result = result_of(ArtifactType::Note, words(20));
    // An UPDATE that matches no row is not an error in SQLite, so the call succeeds, keeps its
    // benchmark row and creates no task.
    ASSERT_TRUE(finish_task_with_quality(db, "no-such-task", "r", 0, result));
    EXPECT_EQ(test::count_rows(db, "ai_quality_benchmarks", "owner_id = 'no-such-task'"), 1);
    EXPECT_EQ(test::count_rows(db, "agent_tasks"), 0);

    auto id = add_task();
    // The benchmark row is written before the task is updated and is not rolled back when the
    // update fails, so a caller that tries again adds a second row.
    db.inject_fault({.sql_contains = "UPDATE agent_tasks"});
    ASSERT_FALSE(finish_task_with_quality(db, id, "r", 0, result));
    EXPECT_EQ(test::count_rows(db, "ai_quality_benchmarks", "owner_id = '" + id + "'"), 1);
    EXPECT_EQ(task_column(id, "status"), "pending");
}

}  // namespace quality_log_test
}  // namespace qv::meeting::grounding
