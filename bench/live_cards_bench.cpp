// The live cards pass and meeting knowledge extraction on the live-meeting store (live_store.h)
// grown to 500 knowledge domains. Each runs against a model-server double that answers at once; its requests alone
// are measured beside it, so the difference is the pass's own work. Single calls are repeated
// for a p95.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "live_store.h"
#include "llm/engine_start.h"
#include "llm/llm_priority.h"
#include "meeting/live_cards.h"
#include "meeting/meeting_knowledge.h"
#include "memory/domains.h"
#include "model_double.h"

namespace {

using nlohmann::json;
using qv::bench::kSession;
using qv::bench::LiveStore;
namespace lanes = qv::llm::llm_priority;

constexpr int kDomains = 500;

// One line without spaces: read as the knowledge reply and as the people reply, and skipped as
// a relationship line.
const std::string kKnowledgeReply =
    json{{"decisions", {{{"content", "Go-with-vendor-team"}, {"entity", "platform"}}}},
         {"facts", {{{"content", "Stack-moved-to-Rust"}, {"entity", "platform"}}}},
         {"numbers", {{{"content", "$200K-Q3-budget"}}}},
         {"commitments", {{{"owner", "Lee"}, {"description", "Send-the-contract"}}}},
         {"people", {{{"name", "Dana-Reyes"}, {"role", "CTO"}}}}}
        .dump();

// The live-meeting store with 500 domains and a packet that also watches for patterns (none of
// which the recent text says, so every pass goes on to the model).
LiveStore& shared_store() {
    static LiveStore& store = []() -> LiveStore& {
        static LiveStore s(kDomains);
        auto prep = qv::db::get_meeting_prep_by_session(s.database, kSession);
        auto packet = qv::meeting::BriefingPacket::from_json(prep ? prep->value("context_cache", "") : "");
        for (int i = 0; i < 12; ++i)
            packet.watch_for.push_back({.pattern = fmt::format("objection{}|concern{}", i, i), .card_type = "alert",
                                        .response = "Acknowledge and reframe."});
        for (int i = 0; i < 6; ++i) packet.strategies.push_back("Anchor on the pilot's results.");
        (void)qv::db::update_meeting_prep_field(s.database, "prep-1", "context_cache", packet.to_json());
        return s;
    }();
    return store;
}

using qv::bench::DoubleEngine;
using qv::bench::p95;

void free_live_lane() {
    lanes::LIVE_PRIORITY_UNTIL_MS = 0;
    lanes::USER_PRIORITY_UNTIL_MS = 0;
}

}  // namespace

// Every reply "none": the coaching request, the entity check and the commitment check.
static void BM_CardsPass(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    LiveStore& store = shared_store();
    DoubleEngine d("none");
    const std::vector<std::string> speakers{"Dana Reyes", "Lee Park"};
    static int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        free_live_lane();
        const std::string text = store.recent_text(++n);
        const std::size_t before = d.srv.request_count();
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            qv::meeting::process_transcript_for_cards(store.database, d.engine, kSession, text, speakers));
        state.PauseTiming();
        if (d.srv.request_count() - before != 3) return state.SkipWithError("the pass did not ask three times");
        state.ResumeTiming();
    }
    for (const auto& r : d.srv.requests())
        if (r.method == "POST") {
            state.counters["coaching_prompt_bytes"] = static_cast<double>(r.body.size());
            break;
        }
}
BENCHMARK(BM_CardsPass)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

// The pass's three requests alone, with the coaching prompt it sent.
static void BM_CardsRoundTripsOnly(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    LiveStore& store = shared_store();
    DoubleEngine d("none");
    free_live_lane();
    // A new text for each repetition: the same one again would stop at the pass's first gates.
    static int n = 0;
    (void)qv::meeting::process_transcript_for_cards(store.database, d.engine, kSession, store.recent_text(--n),
                                                    {"Dana Reyes", "Lee Park"});
    json sent;
    for (const auto& r : d.srv.requests())
        if (r.method == "POST") {
            sent = r.json();
            break;
        }
    if (!sent.is_object()) return state.SkipWithError("the pass sent nothing");
    const std::string system = sent["messages"][0]["content"], user = sent["messages"][1]["content"];
    // The pass's lane hold would refuse these background requests.
    free_live_lane();
    for (auto _ : state)
        for (int i = 0; i < 3; ++i)
            if (!d.engine.simple_chat(system, user, 1500, 0.3f)) return state.SkipWithError("a request failed");
}
BENCHMARK(BM_CardsRoundTripsOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

// One reply for all three requests: an item of each kind and a person.
static void BM_KnowledgeExtraction(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    LiveStore& store = shared_store();
    DoubleEngine d(kKnowledgeReply);
    qv::llm::LlmHost host;
    host.engine = d.engine;
    for (auto _ : state) {
        state.PauseTiming();
        free_live_lane();
        state.ResumeTiming();
        auto report = qv::meeting::extract_meeting_knowledge(store.database, host, kSession);
        if (!report || (*report)["status"] != "complete") return state.SkipWithError("no complete report");
    }
}
BENCHMARK(BM_KnowledgeExtraction)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

static void BM_KnowledgeRoundTripsOnly(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    DoubleEngine d(kKnowledgeReply);
    const std::string transcript = qv::bench::repeat_to("Dana Reyes: Row 1 covers the pricing plan.\n", 6000);
    for (auto _ : state)
        for (int i = 0; i < 3; ++i)
            if (!d.engine.simple_chat("extract", transcript, 2500, 0.2f)) return state.SkipWithError("a request failed");
}
BENCHMARK(BM_KnowledgeRoundTripsOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

// The last step alone: the domain upkeep over the store's 1,000 fact entities, none changed.
static void BM_KnowledgeDomainUpkeepOnly(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    LiveStore& store = shared_store();
    DoubleEngine d(kKnowledgeReply);
    (void)qv::memory::domains::rebuild_stale_domains(store.database, d.engine);
    for (auto _ : state)
        if (!qv::memory::domains::rebuild_stale_domains(store.database, d.engine))
            return state.SkipWithError("the upkeep failed");
}
BENCHMARK(BM_KnowledgeDomainUpkeepOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
