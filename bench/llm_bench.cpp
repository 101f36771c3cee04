#include <benchmark/benchmark.h>

#include "llm/llm_priority.h"
#include "support/fake_llm_server.h"

using namespace qv::llm;
using namespace qv::llm::llm_priority;

// The lane tests run on every pass of the audio and diarization loops. Idle: no deadline is
// set, so no clock is read; armed: a deadline is set but over, so every test reads the clock.
static void lane_state(bool armed) {
    USER_PRIORITY_UNTIL_MS = armed ? 1 : 0;
    LIVE_PRIORITY_UNTIL_MS = armed ? 1 : 0;
    TRANSCRIPTION_PRESSURE_UNTIL_MS = armed ? 1 : 0;
    LLM_GENERATION_UNTIL_MS = armed ? 1 : 0;
}

static void BM_BackgroundBlocked(benchmark::State& state) {
    lane_state(state.range(0) != 0);
    if (background_blocked()) return state.SkipWithError("lanes unexpectedly blocked");
    for (auto _ : state) benchmark::DoNotOptimize(background_blocked());
}
BENCHMARK(BM_BackgroundBlocked)->ArgName("armed")->Arg(0)->Arg(1);

static void BM_CurrentLaneBlocked(benchmark::State& state) {
    lane_state(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(current_lane_blocked());
}
BENCHMARK(BM_CurrentLaneBlocked)->ArgName("armed")->Arg(0)->Arg(1);

static void BM_DiarizationShouldYield(benchmark::State& state) {
    lane_state(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(diarization_should_yield());
}
BENCHMARK(BM_DiarizationShouldYield)->ArgName("armed")->Arg(0)->Arg(1);


// One whole request: a `curl` process against a loopback server answering at once.
static void BM_GetLoopback(benchmark::State& state) {
    lane_state(false);
    qv::test::FakeLlmServer srv;
    srv.set_fallback({.body = R"({"status":"ok"})"});
    auto url = srv.url() + "/health";
    if (!get(url, 5)) return state.SkipWithError("no reply from the loopback server");
    for (auto _ : state) benchmark::DoNotOptimize(get(url, 5));
}
BENCHMARK(BM_GetLoopback)->Unit(benchmark::kMillisecond);

static void BM_PostJsonLoopback(benchmark::State& state) {
    lane_state(false);
    qv::test::FakeLlmServer srv;
    srv.set_fallback({.body = qv::test::chat_reply("ok")});
    auto url = srv.url() + "/v1/chat/completions";
    std::string body = R"({"messages":[{"role":"user","content":")" + std::string(state.range(0), 'x') + R"("}]})";
    if (!post_json(url, body, 5)) return state.SkipWithError("no reply from the loopback server");
    for (auto _ : state) benchmark::DoNotOptimize(post_json(url, body, 5));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PostJsonLoopback)->ArgName("prompt_bytes")->Arg(1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
