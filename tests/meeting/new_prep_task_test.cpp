// The new-prep task on a real listener.db: no participants means no work at all, a failed
// briefing still plans research, and a briefing lands in the prep's context_cache.
#include "meeting/new_prep_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "db/database.h"
#include "db/db_test_support.h"
#include "db/preps.h"
#include "llm/shared_engine.h"
#include "memory/entity_key.h"
#include "memory/fact_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::meeting {
namespace {

// Runs the new-prep task against a real database in a temporary folder and reads the outcome from
// the log, the database and a stub planner. SetUp inserts the prep row and installs the stub,
// which records in planned the prep id of each call; a test then builds its input with task() and
// runs it. TearDown clears the planner, because the stub captures this and would otherwise outlive
// the fixture. dir is declared before db, so the database is destroyed before the folder.
struct NewPrep : ::testing::Test {
    qv::test::TempDir dir{"new-prep"};
    db::Database db = qv::test::open_db(dir.path());
    qv::test::LogCapture log{true};
    llm::SharedLlmEngine unloaded;
    const std::string prep = new_uuid_v4();
    std::vector<std::string> planned;   // prep ids the planner was asked about

    void SetUp() override {
        ASSERT_TRUE(db::create_meeting_prep(db, prep, "Acme renewal", "Dana Reyes", std::nullopt, std::nullopt));
        set_prep_research_planner([this](db::Database&, const llm::SharedLlmEngine&, std::string_view id,
                                         std::size_t max_new) -> Result<std::size_t> {
            planned.emplace_back(id);
            EXPECT_EQ(max_new, 5u);
            return 0;
        });
    }
    void TearDown() override { set_prep_research_planner({}); }
    // An empty app_dir means the fixture's own folder, where db lives; a test passes another path
    // to show whether the task tries to open a database at all.
    NewPrepTask task(std::string people, std::filesystem::path app_dir = {}) {
        return {.people = std::move(people),
                .app_data_dir = app_dir.empty() ? dir.path() : app_dir,
                .title = "Acme renewal",
                .prep_id = prep,
                .slot = unloaded.slot()};
    }
    // No WHERE clause is needed because SetUp creates the one prep in the table. NULL reads as an
    // empty string, so empty() means nothing was stored.
    std::string context_cache() {
        return qv::test::text_of(db, "SELECT coalesce(context_cache, '') FROM meeting_prep");
    }
};

TEST_F(NewPrep, NoParticipantNamesDoNothing) {
    // A folder that cannot hold a database: opening it would log.
    const auto blocked = dir.path() / "blocked";
    std::ofstream(blocked) << "x";
    // Three ways to name nobody: no text, blank entries, and entries made up of digits, spaces and
    // underscores without a letter.
    for (const std::string people : {"", ", , ", " 2024 , 42,_1_"}) {
        EXPECT_TRUE(memory::normalize_entity_list(people).empty()) << people;
        run_new_prep_task(task(people, blocked));
    }
    EXPECT_TRUE(planned.empty());
    EXPECT_FALSE(log.contains("[briefing]"));
    EXPECT_FALSE(log.contains("[prep]"));
    // The counterpart to the loop: the blank middle entry is dropped, but "Lee 2" keeps its digit
    // because it also has letters.
    EXPECT_EQ(memory::normalize_entity_list("Dana Reyes, , Lee 2"), (std::vector<std::string>{"dana_reyes", "lee_2"}));
}

TEST_F(NewPrep, FailedBriefingStillPlansResearch) {
    // A domain index whose rows fail to read: last_built fails whenever it is computed.
    auto broken = db.execute_batch(
        "DROP TABLE domain_index; CREATE TABLE domain_index (id TEXT PRIMARY KEY, entity TEXT, name TEXT NOT NULL, "
        "briefing_text TEXT NOT NULL DEFAULT '', keywords TEXT NOT NULL DEFAULT '[]', related_domains TEXT, "
        "fact_ids TEXT NOT NULL DEFAULT '[]', facts_hash TEXT NOT NULL DEFAULT '', contradictions TEXT, "
        "created_at TEXT); INSERT INTO domain_index (id, entity, name) VALUES ('d', 'x', 'X'), ('e', 'y', 'Y'); "
        "ALTER TABLE domain_index ADD COLUMN last_built TEXT GENERATED ALWAYS AS (json('not json')) VIRTUAL");
    // A virtual generated column is computed on read, so the batch itself succeeds and the error
    // comes later, inside the task.
    ASSERT_TRUE(broken) << broken.error().describe();
    run_new_prep_task(task("Dana Reyes"));
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const auto& l) { return l.starts_with("[briefing] Auto-briefing failed: "); }));
    EXPECT_EQ(planned, std::vector<std::string>{prep});
    EXPECT_TRUE(log.contains(fmt::format("[prep] Generated background research tasks for prep {}", prep)));
    EXPECT_TRUE(context_cache().empty());
}

TEST_F(NewPrep, BriefingIsStoredAndAMissingPlannerOnlyLogs) {
    // The fact is stored under dana_reyes, the key that "Dana Reyes" normalizes to; under another
    // spelling the briefing would not find it.
    memory::LocalFactStore facts(db);
    ASSERT_TRUE(facts.upsert("dana_reyes", "role", "CFO at Acme", false, "user", std::nullopt));
    set_prep_research_planner({});
    run_new_prep_task(task("Dana Reyes"));

    const auto cache = nlohmann::json::parse(context_cache());
    EXPECT_FALSE(cache["facts"].empty());
    // The expected counts come from the stored JSON, so the log line and the cache must agree.
    EXPECT_TRUE(log.contains(fmt::format("[briefing] Auto-generated briefing for prep {} ({} facts, {} people)", prep,
                                         cache["facts"].size(), cache["people"].size())));
    EXPECT_TRUE(log.contains(fmt::format("[prep] Generated background research tasks for prep {}", prep)));
}

}  // namespace
}  // namespace qv::meeting
