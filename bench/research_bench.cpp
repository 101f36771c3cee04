// One idle cycle's own cost, without the job's work: the gates, the stuck-job release, four due
// standing works whose refreshes are already queued (through the notes hooks), the pick among
// N pending research jobs (each naming an entity, so the preference lookups count too), the
// claim and a handler that does nothing. Target with 1,000 pending jobs: under 10 ms.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "db/state.h"
#include "llm/scripted_engine.h"
#include "research/idle_cycle.h"
#include "research/idle_notes_hooks.h"
#include "support/temp_dir.h"

namespace {

struct Queue {
    qv::test::TempDir dir{"research-bench"};
    qv::db::Database db;
    qv::test::ScriptedEngine model;
    qv::research::JobTable jobs;
    std::string last;

    explicit Queue(int pending) : db(open(dir.path())) {
        qv::set_log_to_stderr(false);
        model.settle_readiness();
        const std::vector<std::string> due = {"w1", "w2", "w3", "w4"};
        qv::research::set_idle_notes_hooks(
            {.list_due_standing_work_ids = [due](qv::db::Database&, std::size_t) -> qv::Result<std::vector<std::string>> {
                return due;
            }});
        auto done = db.transaction([&]() -> qv::Status {
            for (const auto& work : due) {
                auto id = qv::db::add_agent_task(db, {.task_type = "standing_refresh", .description = "standing",
                                                      .priority = 4,
                                                      .context = nlohmann::json{{"work_id", work}}.dump()});
                if (!id) return std::unexpected(id.error());
                if (auto r = db.execute("UPDATE agent_tasks SET status = 'in_progress' WHERE id = ?1", {*id}); !r)
                    return std::unexpected(r.error());
            }
            for (int i = 0; i < pending; ++i) {
                auto id = qv::db::add_agent_task(
                    db, {.task_type = "research", .description = fmt::format("Research entity {}", i),
                         .priority = 1 + i % 5,
                         .prep_id = i % 3 == 0 ? std::optional<std::string>(fmt::format("prep-{}", i % 20)) : std::nullopt,
                         .context = nlohmann::json{{"entity", fmt::format("entity_{}", i % 400)}}.dump()});
                if (!id) return std::unexpected(id.error());
            }
            // Some entities carry a preference, as after the user has steered research a while.
            for (int i = 0; i < 50; ++i) {
                auto key = qv::db::research_preference_key(fmt::format("entity_{}", i * 7));
                if (auto r = qv::db::set_setting(db, key, i % 2 ? "prioritize" : "keep"); !r) return r;
            }
            return {};
        });
        if (!done) throw std::runtime_error(done.error().message());
        jobs.push_back({"research", [this](qv::db::Database&, const qv::llm::SharedLlmEngine&,
                                           const qv::db::AgentTask& task) -> qv::Status {
                            last = task.id;
                            return {};
                        }});
    }
    ~Queue() { qv::research::set_idle_notes_hooks({}); }
    static qv::db::Database open(const std::filesystem::path& dir) {
        auto db = qv::db::Database::open(dir);
        if (!db) throw std::runtime_error(db.error().message());
        return std::move(*db);
    }
};

void BM_IdleCycle(benchmark::State& state) {
    Queue queue(static_cast<int>(state.range(0)));
    const qv::research::CycleSeams seams{.jobs = &queue.jobs};
    for (auto _ : state) {
        auto ran = qv::research::run_idle_cycle_with(queue.db, queue.model.engine, seams);
        if (!ran || !*ran) return state.SkipWithError("the cycle took no job");
        state.PauseTiming();
        // Back to the queue, so every run picks among the same number of jobs.
        if (!queue.db.execute("UPDATE agent_tasks SET status = 'pending', started_at = NULL WHERE id = ?1",
                              {queue.last}))
            return state.SkipWithError("could not put the job back");
        state.ResumeTiming();
    }
    state.counters["pending"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_IdleCycle)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
