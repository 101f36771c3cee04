// The agent's tools as the loop calls them, through execute_tool: search_facts and get_entity
// on a memory of 10,000 facts (1,000 entities under 50 parents, 3 relationships each; target
// under 10 ms each), and the catalogue, built afresh for every run (target under 1 ms).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/tool_catalogue.h"
#include "agent/tool_exec.h"
#include "core/log.h"
#include "db/database.h"
#include "llm/shared_engine.h"
#include "memory/domains.h"
#include "support/temp_dir.h"

namespace {

constexpr int kEntities = 1000;
constexpr int kFactsPerEntity = 10;

const char* const kTopics[] = {"pricing", "renewal", "budget", "roadmap", "security", "hiring", "launch"};

struct Memory {
    qv::test::TempDir dir{"agent-bench"};
    qv::db::Database db;
    qv::llm::SharedLlmEngine engine;  // none loaded: these tools make no model request
    qv::agent::ToolContext ctx;

    Memory() : db(open(dir.path())) {
        qv::set_log_to_stderr(false);
        auto done = db.transaction([&]() -> qv::Status {
            auto st = db.prepare(
                "INSERT INTO facts (id, entity, attribute, value, source, confidence, parent_entity) "
                "VALUES (?1, ?2, ?3, ?4, 'meeting', ?5, ?6)");
            if (!st) return std::unexpected(st.error());
            for (int i = 0; i < kEntities * kFactsPerEntity; ++i) {
                int e = i / kFactsPerEntity;
                st->reset();
                st->bind_all({fmt::format("f{}", i), fmt::format("entity_{:04}", e),
                              fmt::format("attribute_{}", i % 10),
                              fmt::format("the {} plan agreed with team {}", kTopics[i % 7], i % 97),
                              0.5 + 0.5 * (i % 11) / 10.0, fmt::format("company_{:02}", e % 50)});
                if (auto r = st->run(); !r) return std::unexpected(r.error());
            }
            for (int e = 0; e < kEntities; ++e) {
                for (int k = 1; k <= 3; ++k) {
                    auto r = qv::memory::domains::add_relationship(
                        db, fmt::format("entity_{:04}", e), fmt::format("entity_{:04}", (e + k * 37) % kEntities),
                        "works_with", 0.8, std::nullopt);
                    if (!r) return r;
                }
            }
            return {};
        });
        if (!done) throw std::runtime_error(done.error().message());
    }
    static qv::db::Database open(const std::filesystem::path& dir) {
        auto db = qv::db::Database::open(dir);
        if (!db) throw std::runtime_error(db.error().message());
        return std::move(*db);
    }
    void run(benchmark::State& state, std::string_view tool, const nlohmann::json& args) {
        std::size_t bytes = 0;
        for (auto _ : state) {
            auto out = qv::agent::execute_tool(db, engine, ctx, tool, args);
            if (!out) return state.SkipWithError(out.error().message().c_str());
            bytes = out->size();
            benchmark::DoNotOptimize(out);
        }
        state.counters["result_bytes"] = static_cast<double>(bytes);
    }
};

Memory& memory() {
    static Memory m;
    return m;
}

// A word many facts hold: the 50 best of about 1,400 matches.
void BM_SearchFacts(benchmark::State& state) { memory().run(state, "search_facts", {{"query", "renewal"}}); }
BENCHMARK(BM_SearchFacts)->Unit(benchmark::kMillisecond);

// A name as the model writes it: normalised, looked up as an alias, the tree with the parent's
// facts, and the relationships.
void BM_GetEntity(benchmark::State& state) { memory().run(state, "get_entity", {{"name", "Entity 0421"}}); }
BENCHMARK(BM_GetEntity)->Unit(benchmark::kMillisecond);

void BM_AllToolDefinitions(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qv::agent::all_tool_definitions());
}
BENCHMARK(BM_AllToolDefinitions)->Unit(benchmark::kMicrosecond);

// What the loop does once per run: the general list's definitions.
void BM_SelectGeneralTools(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::agent::select_tools(qv::agent::tool_names(qv::agent::AgentMode::General)));
}
BENCHMARK(BM_SelectGeneralTools)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
