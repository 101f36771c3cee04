// One idle cycle's own cost, without the job's work: the gates, the stuck-job release, four due
// standing works whose refreshes are already queued (through the notes hooks), the pick among
// N pending research jobs (each naming an entity, so the preference lookups count too), the
// claim and a handler that does nothing. Target with 1,000 pending jobs: under 10 ms.
//
// Research planning: one angle settled against 10,000 stored facts (target under 5 ms), the rule
// score with its duplicate key (under 5 us), and a planner run over 15 candidates from a model
// double that answers at once (under 50 ms).
//
// Maintenance: one pass over 5,000 entities with 10,000 facts, 2,000 finished jobs, 50 meetings
// and 10 open commitments, with no model to ask (target under 100 ms); the knowledge summary of
// a meeting title over the same 5,000 entities (under 20 ms).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "db/preps.h"
#include "memory/fact_store.h"
#include "model_double.h"
#include "research/context_resolution.h"
#include "research/frame.h"
#include "research/planner.h"
#include "research/scoring.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "db/state.h"
#include "llm/scripted_engine.h"
#include "research/idle_cycle.h"
#include "research/idle_notes_hooks.h"
#include "research/briefing_jobs.h"
#include "research/maintenance.h"
#include "db/commitments.h"
#include "db/sessions.h"
#include "support/temp_dir.h"

#include <random>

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

// A prep with a stored frame, 10,000 facts (ten of them about the person the angle names) and a
// profile, as after some months of use.
struct PlanStore {
    qv::test::TempDir dir{"plan-bench"};
    qv::db::Database db;
    nlohmann::json prep;
    qv::research::MeetingFrame frame = qv::research::fallback_frame("Acme renewal", "Dana Reyes", "pricing", "");

    PlanStore() : db(Queue::open(dir.path())) {
        qv::set_log_to_stderr(false);
        qv::memory::LocalFactStore facts(db);
        auto filled = db.transaction([&]() -> qv::Status {
            for (int i = 0; i < 10'000; ++i) {
                const std::string entity = i < 10 ? std::string("dana_reyes") : fmt::format("entity_{}", i % 2000);
                auto id = facts.upsert(entity, fmt::format("attr_{}", i),
                                       fmt::format("value {} about pricing, hiring and renewals", i), false, "bench",
                                       std::nullopt);
                if (!id) return std::unexpected(id.error());
            }
            if (auto r = qv::db::set_user_profile(db, "role", "Head of partnerships"); !r) return r;
            if (auto r = qv::db::create_meeting_prep(db, "p", "Acme renewal", "Dana Reyes", "pricing", "Keep the account");
                !r)
                return r;
            return qv::db::update_meeting_prep_field(db, "p", "research_plan", qv::research::meeting_frame_json(frame));
        });
        if (!filled) throw std::runtime_error(filled.error().message());
        prep = *qv::db::get_meeting_prep(db, "p");
    }
};

void BM_ResolveCandidate(benchmark::State& state) {
    PlanStore store;
    const auto candidate = qv::research::make_candidate(
        "obj_2", "Dana Reyes", "Dana Reyes", "Dana Reyes hiring plans and public remarks this quarter",
        "helps the user prepare sharp questions");
    if (qv::research::resolve_candidate(store.db, store.prep, store.frame, candidate).local_evidence.empty())
        return state.SkipWithError("found no local evidence");
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::research::resolve_candidate(store.db, store.prep, store.frame, candidate));
    state.counters["facts"] = 10'000;
}
BENCHMARK(BM_ResolveCandidate)->Unit(benchmark::kMillisecond);

void BM_ScoreCandidateWithKey(benchmark::State& state) {
    const std::string topic = "Dana Reyes";
    const std::string query = "Dana Reyes hiring plans and public remarks this quarter Acme renewal";
    const std::string evidence = "Facts matching 'dana_reyes':\ndana_reyes.role = VP Procurement";
    for (auto _ : state) {
        auto s = qv::research::score_candidate("Acme renewal", "Keep the account", topic, query,
                                               "helps the user prepare sharp questions", evidence);
        auto key = qv::research::semantic_key({"prep-7f3a", "obj_2", topic, query});
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_ScoreCandidateWithKey)->Unit(benchmark::kMicrosecond);

// Fifteen angles: four pass and are queued, the rest are internal or too vague, so every one is
// settled and recorded before the run ends.
std::string fifteen_candidates() {
    nlohmann::json array = nlohmann::json::array();
    for (int i = 0; i < 15; ++i) {
        const bool strong = i % 4 == 0;
        const std::string topic = strong ? fmt::format("Person Number{}", i) : fmt::format("Acme report {}", i);
        array.push_back({{"objective_id", "obj_1"},
                         {"entity", topic},
                         {"topic", topic},
                         {"query", strong ? topic + " hiring plans and public remarks this quarter" : topic},
                         {"expected_use", strong ? "helps the user prepare sharp questions" : "background"}});
    }
    return array.dump();
}

void BM_PlannerRun(benchmark::State& state) {
    PlanStore store;
    qv::bench::DoubleEngine model(fifteen_candidates());
    auto clear = [&] {
        return store.db.execute_batch(
            "DELETE FROM prep_evidence_cards; DELETE FROM prep_research_ledger; DELETE FROM agent_tasks;");
    };
    for (auto _ : state) {
        auto queued = qv::research::plan_and_queue_prep_research(store.db, model.engine, "p", 5);
        if (!queued || *queued != 4) return state.SkipWithError("the run did not queue the four strong angles");
        state.PauseTiming();
        if (!clear()) return state.SkipWithError("could not clear the ledger");
        state.ResumeTiming();
    }
    state.counters["candidates"] = 15;
}
BENCHMARK(BM_PlannerRun)->Unit(benchmark::kMillisecond);

// Entity names far apart (ten random letters), so no pair looks like a duplicate and every rule
// of the pass runs; a few name the meeting of the summary.
struct MaintenanceStore {
    qv::test::TempDir dir{"maintenance-bench"};
    qv::db::Database db;
    std::int64_t last_job = 0;

    MaintenanceStore() : db(Queue::open(dir.path())) {
        qv::set_log_to_stderr(false);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> letter('a', 'z');
        qv::memory::LocalFactStore facts(db);
        auto filled = db.transaction([&]() -> qv::Status {
            for (int e = 0; e < 5'000; ++e) {
                std::string name = e < 5 ? fmt::format("acme_{}", e) : std::string();
                while (name.size() < 10) name += static_cast<char>(letter(rng));
                for (int f = 0; f < 2; ++f)
                    if (auto id = facts.upsert(name, fmt::format("attr_{}", f), "a value", false, "import", std::nullopt);
                        !id)
                        return std::unexpected(id.error());
            }
            for (int i = 0; i < 2'000; ++i) {
                auto id = qv::db::add_agent_task(db, {.task_type = i % 2 ? "research" : "clean",
                                                      .description = fmt::format("Finished job {}", i)});
                if (!id) return std::unexpected(id.error());
            }
            if (auto r = db.execute("UPDATE agent_tasks SET status = 'done', completed_at = datetime('now', '-2 days')");
                !r)
                return std::unexpected(r.error());
            for (int i = 0; i < 50; ++i) {
                const auto id = fmt::format("s{}", i);
                if (auto r = qv::db::create_session(db, id, fmt::format("Weekly sync {}", i)); !r) return r;
                if (auto r = qv::db::end_session(db, id); !r) return r;
            }
            for (int i = 0; i < 10; ++i)
                if (auto r = qv::db::add_commitment_with_assignment(
                        db, {.id = fmt::format("c{}", i), .type = "action_item", .owner = "me", .description = "send"});
                    !r)
                    return r;
            return {};
        });
        if (!filled) throw std::runtime_error(filled.error().message());
        last_job = db.query_one("SELECT MAX(rowid) FROM agent_tasks", {}, [](const qv::db::Statement& r) {
                         return r.get<std::int64_t>(0).value_or(0);
                     })
                       .value()
                       .value_or(0);
    }
};

void BM_MaintenancePass(benchmark::State& state) {
    MaintenanceStore store;
    const qv::llm::SharedLlmEngine no_model;   // nothing installed: both questions fail at once
    std::int64_t queued = 0;
    for (auto _ : state) {
        auto n = qv::research::generate_maintenance_tasks(store.db, no_model);
        if (!n) return state.SkipWithError(n.error().describe().c_str());
        queued = *n;
        state.PauseTiming();
        // Back to the store as it was, so every pass queues the same jobs.
        if (!store.db.execute("DELETE FROM agent_tasks WHERE rowid > ?1", {store.last_job}))
            return state.SkipWithError("could not clear the new jobs");
        state.ResumeTiming();
    }
    if (queued < 2) return state.SkipWithError("the pass queued less than the audit and the commitment review");
    state.counters["entities"] = 5'000;
    state.counters["queued"] = static_cast<double>(queued);
}
BENCHMARK(BM_MaintenancePass)->Unit(benchmark::kMillisecond);

void BM_MeetingKnowledgeSummary(benchmark::State& state) {
    MaintenanceStore store;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = qv::research::build_meeting_knowledge_summary(store.db, "ACME quarterly renewal with the team");
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    if (bytes == 0) return state.SkipWithError("no entity matched");
    state.counters["entities"] = 5'000;
}
BENCHMARK(BM_MeetingKnowledgeSummary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
