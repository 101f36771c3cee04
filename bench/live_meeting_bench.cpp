// The two live-meeting paths a user waits on, on a grown store: a meeting of 2,000 rows, a full
// prep (briefing, talking points, prep conversation, packet, meeting frame), 10,000 memory facts,
// 50 knowledge domains and 40 open commitments.
//   - the fast answer end to end against a model-server double that answers at once, and the
//     same model request alone: the difference is the command's own share;
//   - the live chat's context as sent to the model.
// Single calls are repeated for a p95.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "live_store.h"
#include "meeting/fast_answer.h"
#include "meeting/live_chat.h"
#include "model_double.h"

namespace {

using nlohmann::json;
using qv::bench::LiveStore;
using qv::bench::kSession;

constexpr const char* kAnswer =
    "ANSWER:\n- **Frame**: Usage-based\n- **Approach**: Seats plus volume\n- **Proof**: Acme pays 40k\n"
    "- **Close**: Offer a pilot\nFACTS:\n- List price is 40k\nWHY:\n- They asked about cost";

// Built once for every repetition: filling the store takes longer than the runs.
LiveStore& shared_store() {
    static LiveStore store(50);
    return store;
}

using qv::bench::DoubleEngine;
using qv::bench::p95;

}  // namespace

// Each call a new question (a repeat would stop at the key) and no active card before it (a
// repeated headline would stop at the store).
static void BM_FastAnswer(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    LiveStore& store = shared_store();
    DoubleEngine d(kAnswer);
    const qv::meeting::FastAnswerServices services{.db = store.database, .engine = d.engine};
    static int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)store.database.execute("UPDATE briefing_cards SET dismissed = 1");
        const std::string text = store.recent_text(++n);
        state.ResumeTiming();
        auto ids = qv::meeting::process_transcript_for_fast_answer(services, kSession, text);
        if (!ids || ids->size() != 1) return state.SkipWithError("no card was stored");
    }
    state.counters["prompt_bytes"] = static_cast<double>(d.srv.requests().back().body.size());
}
BENCHMARK(BM_FastAnswer)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

// The fast answer's model request alone, as sent.
static void BM_FastAnswerRoundTripOnly(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    LiveStore& store = shared_store();
    DoubleEngine d(kAnswer);
    // Asked once for every repetition: the same question again would stop at the key.
    static const json sent = [&] {
        (void)qv::meeting::process_transcript_for_fast_answer({.db = store.database, .engine = d.engine}, kSession,
                                                               store.recent_text(-1));
        for (const auto& r : d.srv.requests())
            if (r.method == "POST") return r.json();
        return json();
    }();
    if (!sent.is_object()) return state.SkipWithError("the fast answer sent nothing");
    const std::string system = sent["messages"][0]["content"], user = sent["messages"][1]["content"];
    for (auto _ : state) benchmark::DoNotOptimize(d.engine.simple_chat(system, user, 600, 0.2f));
}
BENCHMARK(BM_FastAnswerRoundTripOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

static void BM_LiveChatContext(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    LiveStore& store = shared_store();
    qv::Guarded<std::vector<qv::memory::ActiveDomain>> active;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto context = qv::meeting::live_chat_context(store.database, kSession,
                                                       "How should I answer the pricing and renewal budget question?",
                                                       active);
        if (!context) return state.SkipWithError(context.error().message().c_str());
        bytes = context->size();
    }
    state.counters["context_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveChatContext)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
