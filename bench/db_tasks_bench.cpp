/*
 * Times the choice of the next pending task from a table of 1,000 jobs, with and without an entity
 * named in each job's context. The table is filled before the timing in a new temporary database,
 * and the loop then repeats the same selection, fed with random numbers from a fixed seed. A
 * failed fill throws, while a failed open or selection marks the benchmark as skipped.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "db/agent_tasks.h"
#include "db/database.h"
#include "db/state.h"
#include "support/temp_dir.h"

namespace {

// `jobs` pending jobs over five priorities and a few preps. With `entities`, every job names
// its own entity and one in ten of those has the "prioritize" preference, so each selection
// parses every context and looks up every entity.
void tasks_fill(qv::db::Database& db, int jobs, bool entities) {
    // The first insert that fails ends the lambda with its error, which reaches the throw below
    // through `done`.
    auto done = db.transaction([&]() -> qv::Status {
        for (int i = 0; i < jobs; ++i) {
            std::optional<std::string> context;
            if (entities) {
                context = fmt::format(R"({{"entity":"Entity {}","source":"prep research"}})", i);
                // Job 20 gets a setting and job 21 does not, so 1,000 jobs leave 100 settings.
                if (i % 10 == 0) {
                    if (auto r = qv::db::set_setting(db, fmt::format("research_pref:Entity {}", i), "prioritize"); !r)
                        return r;
                }
            }
            // Job 8 gets priority 4 and prep-2; job 9 gets priority 5 and no prep.
            auto id = qv::db::add_agent_task(
                db, {.task_type = "research",
                     .description = fmt::format("Research item {} for the upcoming meeting", i),
                     .priority = 1 + i % 5,
                     .prep_id = i % 4 == 0 ? std::optional<std::string>(fmt::format("prep-{}", i % 3)) : std::nullopt,
                     .context = context});
            if (!id) return std::unexpected(id.error());
        }
        return {};
    });
    if (!done) throw std::runtime_error(done.error().message());
}

void BM_NextPendingTask(benchmark::State& state) {
    qv::test::TempDir dir("db-tasks-bench");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    const int jobs = static_cast<int>(state.range(0));
    tasks_fill(*db, jobs, state.range(1) != 0);
    std::mt19937_64 engine(7);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    auto draw = [&] { return uniform(engine); };
    for (auto _ : state) {
        auto next = qv::db::next_pending_task(*db, std::nullopt, draw);
        // The two tests differ: the first catches an error, the second a successful call that
        // found no task.
        if (!next || !*next) return state.SkipWithError("no job selected");
        benchmark::DoNotOptimize(next);
    }
    state.counters["jobs"] = jobs;
}
BENCHMARK(BM_NextPendingTask)
    ->ArgNames({"jobs", "entities"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
