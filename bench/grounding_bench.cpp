// The grounding gates run on every background artifact: the deterministic benchmark on a
// 2,000-word draft, and one whole measure against a model-server double that answers at once.
// The measure's own share is the whole measure minus the judge round trip alone.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "llm/server_process.h"
#include "llm/shared_engine.h"
#include "meeting/grounding/judge_call.h"
#include "meeting/grounding/measure.h"
#include "support/fake_llm_server.h"

using namespace qv::meeting::grounding;

namespace {

// Prose-like words of mixed length with a non-ASCII word now and then; no placeholder words.
std::string draft_words(int n) {
    static const char* kWords[] = {"Launch", "timing", "moved", "from", "June", "to", "the", "seventeenth",
                                   "because", "legal", "review", "is", "still", "open;", "Dana", "owns",
                                   "the", "checklist", "and", "sends", "it", "Friday.", "Zürich", "pricing"};
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i > 0) s += (i % 40 == 0) ? "\n" : " ";
        s += kWords[i % std::size(kWords)];
    }
    return s;
}

TargetContract bench_contract() {
    TargetContract c;
    c.intent = "Notes a latecomer can act on";
    c.success_criteria = {"names every owner", "gives the new launch date", "lists open risks"};
    c.relevance_anchors = {"Acme renewal", "legal review"};
    c.minimum_words = 300;
    return c;
}

MeasureInput bench_input() {
    MeasureInput in;
    in.request = "Meeting notes of the launch review";
    in.facts = "[f1] launch: date June 17\n[f2] legal: review open";
    in.draft = draft_words(2000);
    in.evidence = {nlohmann::json{{"source_id", "segment-42"}, {"quote", "legal needs one more pass"}}};
    return in;
}

const char* kJudgeReply =
    R"({"pass":true,"verdict":"ready","summary":"Meets the target.","score":88,"criteria":[)"
    R"({"criterion_index":0,"criterion":"names every owner","pass":true,"evidence":"Dana owns the checklist"},)"
    R"({"criterion_index":1,"criterion":"gives the new launch date","pass":true,"evidence":"June 17"},)"
    R"({"criterion_index":2,"criterion":"lists open risks","pass":true,"evidence":"legal review is still open"}]})";

std::string judge_tool_reply() {
    nlohmann::json call = {{"id", "c1"},
                           {"type", "function"},
                           {"function", {{"name", "measure_against_target"}, {"arguments", kJudgeReply}}}};
    nlohmann::json message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}};
    return nlohmann::json{{"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}}}}.dump();
}

}  // namespace

static void BM_BenchmarkArtifact2000Words(benchmark::State& state) {
    QualityBenchmarkInput in(ArtifactType::Note, draft_words(2000));
    in.why_it_matters = "It sets the launch date.";
    in.evidence_refs = {nlohmann::json{{"quote", "legal needs one more pass"}}};
    if (benchmark_artifact(in).score != 100) return state.SkipWithError("the draft did not pass");
    for (auto _ : state) benchmark::DoNotOptimize(benchmark_artifact(in));
    state.counters["words_per_s"] = benchmark::Counter(2000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BenchmarkArtifact2000Words)->Unit(benchmark::kMicrosecond);

struct DoubleEngine {
    qv::test::FakeLlmServer srv;
    qv::llm::SharedLlmEngine engine;
    DoubleEngine() {
        srv.answer_probes();
        srv.set_fallback({.body = judge_tool_reply()});
        engine.install(qv::llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
        engine.is_ready();   // the /props read of the first check, untimed
    }
};

static void BM_MeasureZeroLatencyJudge(benchmark::State& state) {
    DoubleEngine d;
    auto contract = bench_contract();
    auto in = bench_input();
    if (measure_against_target(d.engine, contract, in).verdict != "ready") return state.SkipWithError("not ready");
    for (auto _ : state) benchmark::DoNotOptimize(measure_against_target(d.engine, contract, in));
}
BENCHMARK(BM_MeasureZeroLatencyJudge)->Unit(benchmark::kMillisecond);

// The judge request alone: the same message, transport and reply reading, without the
// benchmark, the word floor and the combining.
static void BM_JudgeRoundTripOnly(benchmark::State& state) {
    DoubleEngine d;
    auto contract = bench_contract();
    auto in = bench_input();
    if (!run_measure_llm(d.engine, contract, in)) return state.SkipWithError("judge failed");
    for (auto _ : state) benchmark::DoNotOptimize(run_measure_llm(d.engine, contract, in));
}
BENCHMARK(BM_JudgeRoundTripOnly)->Unit(benchmark::kMillisecond);

// The pure share of the measure's own work: benchmark, floor and the judge message.
static void BM_MeasureLocalWork(benchmark::State& state) {
    auto contract = bench_contract();
    auto in = bench_input();
    for (auto _ : state) {
        QualityBenchmarkInput b(in.artifact_type, in.draft);
        b.why_it_matters = contract.intent;
        b.evidence_refs = in.evidence;
        b.acceptance_criteria = contract.success_criteria;
        benchmark::DoNotOptimize(benchmark_artifact(b));
        benchmark::DoNotOptimize(measure_user_message(contract, in));
    }
}
BENCHMARK(BM_MeasureLocalWork)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
