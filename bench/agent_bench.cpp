// The agent's tools as the loop calls them, through execute_tool: search_facts and get_entity
// on a memory of 10,000 facts (1,000 entities under 50 parents, 3 relationships each; target
// under 10 ms each), and the catalogue, built afresh for every run (target under 1 ms). The
// loop itself: a prep's meeting block over that memory (target under 20 ms), and 16 iterations
// of 5 parallel `think` calls against the model double, which answers at once; the loop's own
// cost per iteration (target under 5 ms) is that run less 17 chat round trips
// (BM_ChatRoundTrip), divided by 16. Their CPU time is the whole process's (the workers
// included; the curl children and the double's own work in its thread are not the loop's, but
// the double's thread is in-process, so compare CPU times as well as wall times). The knowledge
// audit over 10,000 facts of 2,000 entities (target under 200 ms) and update_briefing on a 50 KB
// briefing (target under 1 ms).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/agent_loop.h"
#include "agent/knowledge_audit.h"
#include "agent/prep_tools.h"
#include "agent/meeting_context.h"
#include "agent/tool_catalogue.h"
#include "agent/tool_exec.h"
#include "core/log.h"
#include "db/database.h"
#include "db/agent_tasks.h"
#include "db/preps.h"
#include "llm/chat.h"
#include "llm/shared_engine.h"
#include "memory/domains.h"
#include "model_double.h"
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
        // One prep names three people with facts; the other leaves the title to find entities.
        if (!qv::db::create_meeting_prep(db, "by-people", "Renewal", "Entity 0001, Entity 0421, Entity 0777",
                                         "pricing", "Close") ||
            !qv::db::create_meeting_prep(db, "by-title", "Entity 0421 and company 07 roadmap review", std::nullopt,
                                         std::nullopt, std::nullopt))
            throw std::runtime_error("cannot create the preps");
    }
    static qv::db::Database open(const std::filesystem::path& dir) {
        auto db = qv::db::Database::open(dir);
        if (!db) throw std::runtime_error(db.error().message());
        return std::move(*db);
    }
    void run(benchmark::State& state, std::string_view tool, const nlohmann::json& args) {
        std::size_t bytes = 0;
        for (auto _ : state) {
            const std::string_view offered[] = {tool};
            auto out = qv::agent::execute_tool(db, engine, ctx, offered, tool, args);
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

void meeting_block(benchmark::State& state, std::string_view prep_id) {
    auto& m = memory();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto block = qv::agent::build_meeting_context(m.db, prep_id);
        if (block.empty()) return state.SkipWithError("no meeting block");
        bytes = block.size();
        benchmark::DoNotOptimize(block);
    }
    state.counters["block_bytes"] = static_cast<double>(bytes);
}

void BM_MeetingContextByPeople(benchmark::State& state) { meeting_block(state, "by-people"); }
BENCHMARK(BM_MeetingContextByPeople)->Unit(benchmark::kMillisecond);

// Every entity key compared with the title.
void BM_MeetingContextByTitle(benchmark::State& state) { meeting_block(state, "by-title"); }
BENCHMARK(BM_MeetingContextByTitle)->Unit(benchmark::kMillisecond);

// The knowledge audit over 10,000 facts of 2,000 entities (target under 200 ms): 100 entities'
// facts read, 3,160 name pairs compared (the first 80 names all lie within two edits of each
// other, so every pair is reported), 10 vague facts, 50 meetings and a queue of 40 tasks.
struct AuditMemory {
    qv::test::TempDir dir{"agent-audit-bench"};
    qv::db::Database db;

    AuditMemory() : db(Memory::open(dir.path())) {
        qv::set_log_to_stderr(false);
        auto done = db.transaction([&]() -> qv::Status {
            auto st = db.prepare(
                "INSERT INTO facts (id, entity, attribute, value, importance) VALUES (?1, ?2, ?3, ?4, ?5)");
            if (!st) return std::unexpected(st.error());
            for (int i = 0; i < 10000; ++i) {
                st->reset();
                st->bind_all({fmt::format("f{}", i), fmt::format("entity_{:04}", i % 2000),
                              fmt::format("attribute_{}", i / 2000),
                              i % 3 == 0 ? std::string("short") : fmt::format("the {} plan agreed", kTopics[i % 7]),
                              0.3 + 0.1 * (i % 6)});
                if (auto r = st->run(); !r) return std::unexpected(r.error());
            }
            for (int i = 0; i < 60; ++i) {
                auto r = db.execute("INSERT INTO sessions (id, started_at, ended_at) VALUES (?1, ?2, ?3)",
                                    {fmt::format("s{}", i), fmt::format("2026-03-01 10:{:02}:00", i),
                                     i % 4 == 0 ? std::optional<std::string>() : std::optional<std::string>("x")});
                if (!r) return std::unexpected(r.error());
            }
            for (int i = 0; i < 40; ++i) {
                auto id = qv::db::add_agent_task(
                    db, {.task_type = i % 2 ? "user_review" : "research", .description = fmt::format("task {}", i)});
                if (!id) return std::unexpected(id.error());
            }
            return {};
        });
        if (!done) throw std::runtime_error(done.error().message());
    }
};

void BM_AuditKnowledge(benchmark::State& state) {
    AuditMemory m;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string report = qv::agent::execute_audit_knowledge(m.db);
        if (report.find("POSSIBLE DUPLICATES") == std::string::npos) return state.SkipWithError("no duplicates");
        bytes = report.size();
        benchmark::DoNotOptimize(report);
    }
    state.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AuditKnowledge)->Unit(benchmark::kMillisecond);

// A briefing of about 50 KB: 120 sections of a header and a few hundred bytes of bullets.
std::string big_briefing() {
    std::string text;
    for (int s = 0; text.size() < 50 * 1024; ++s) {
        text += fmt::format("## Section {} {}\n", s, kTopics[s % 7]);
        for (int b = 0; b < 6; ++b) text += fmt::format("- point {} about the {} plan and its owners\n", b, kTopics[b]);
    }
    return text;
}

// The section edit alone (target under 1 ms), a match half way down.
void BM_ReplaceBriefingSection(benchmark::State& state) {
    std::string briefing = big_briefing();
    for (auto _ : state) {
        auto out = qv::agent::replace_briefing_section(briefing, "section 60", "## Section 60\n- rewritten");
        if (!out) return state.SkipWithError("no section matched");
        benchmark::DoNotOptimize(out);
    }
    state.counters["briefing_bytes"] = static_cast<double>(briefing.size());
}
BENCHMARK(BM_ReplaceBriefingSection)->Unit(benchmark::kMicrosecond);

// The whole tool: the prep read, the edit and the write in one transaction.
void BM_UpdateBriefingTool(benchmark::State& state) {
    auto& m = memory();
    if (!qv::db::update_meeting_prep_field(m.db, "by-title", "generated_notes", big_briefing()))
        return state.SkipWithError("cannot store the briefing");
    m.run(state, "update_briefing",
          {{"prep_id", "by-title"}, {"section_title", "section 60"}, {"new_content", "## Section 60\n- rewritten"}});
}
BENCHMARK(BM_UpdateBriefingTool)->Unit(benchmark::kMicrosecond);

constexpr std::uint32_t kLoopIterations = 16;
constexpr std::size_t kCallsPerTurn = 5;

struct LoopDouble {
    qv::test::TempDir dir{"agent-loop-bench"};
    qv::db::Database db;
    qv::bench::DoubleEngine model{"unused"};
    qv::agent::ToolContext ctx;

    LoopDouble() : db(Memory::open(dir.path())) {
        qv::set_log_to_stderr(false);
        std::vector<qv::test::ScriptedCall> calls(kCallsPerTurn, {"think", R"({"thought":"next step"})"});
        model.srv.set_fallback({.body = qv::test::tool_calls_reply(calls)});
    }
};

void BM_AgentLoop16x5(benchmark::State& state) {
    LoopDouble d;
    for (auto _ : state) {
        auto out = qv::agent::agent_loop_v2_with_context(d.model.engine, d.db, std::nullopt,
                                                         qv::agent::AgentMode::General, d.ctx, std::nullopt,
                                                         "Plan the Acme renewal", std::nullopt, kLoopIterations,
                                                         std::nullopt);
        if (!out) return state.SkipWithError(out.error().message().c_str());
        benchmark::DoNotOptimize(out);
    }
    state.counters["iterations_per_s"] =
        benchmark::Counter(kLoopIterations, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AgentLoop16x5)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// One request of that run's size (the whole tool list and 21 messages) to the same double.
void BM_ChatRoundTrip(benchmark::State& state) {
    LoopDouble d;
    using qv::llm::ChatMessage;
    std::vector<ChatMessage> messages = {ChatMessage::system("You are Quorvane."), ChatMessage::user("go")};
    while (messages.size() < 21) messages.push_back(ChatMessage::tool_result("c1", std::string(180, 'r')));
    const std::optional<nlohmann::json> tools =
        nlohmann::json(qv::agent::select_tools(qv::agent::tool_names(qv::agent::AgentMode::General)));
    for (auto _ : state) {
        auto r = d.model.engine.chat_with_choice(messages, tools, std::nullopt, 6000, 0.4f);
        if (!r) return state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ChatRoundTrip)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
