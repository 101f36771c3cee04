#include <benchmark/benchmark.h>

#include "core/process.h"
#include "core/text.h"
#include "core/uuid.h"

static void BM_NewUuid(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qv::new_uuid_v4());
}
BENCHMARK(BM_NewUuid);

static void BM_ToLowerUtf8(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "The Quick Brown \xC3\x89T\xC3\x89 Fox ";
    for (auto _ : state) benchmark::DoNotOptimize(qv::to_lower_utf8(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToLowerUtf8);

// The fixed cost of one child process (every model request runs one `curl`).
static void BM_SpawnTrue(benchmark::State& state) {
    if (!qv::run_process({.argv = {"true"}})) return state.SkipWithError("cannot run true");
    for (auto _ : state) benchmark::DoNotOptimize(qv::run_process({.argv = {"true"}}));
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
