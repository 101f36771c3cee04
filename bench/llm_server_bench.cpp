// Starting the model server: the whole start path to a warmed-up engine on the generated tiny
// model, the server's own time from spawn to a healthy /health for comparison, and the pieces
// of our path that run before the spawn.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "core/port_owner.h"
#include "core/process.h"
#include "llm/llm_priority.h"
#include "llm/server_auth.h"
#include "llm/server_process.h"
#include "llm/draft_decoding.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::llm;
using namespace std::chrono_literals;

namespace {

const fs::path kServer = test::llama_server_path();
const fs::path kModel = test::tiny_gguf_model_hd32();

// A free loopback port; 0 when none could be had.
std::uint16_t bench_free_port() { return static_cast<std::uint16_t>(test::free_loopback_port().value_or(0)); }

LlmConfig bench_config() {
    HardwareProfile two_cores;
    two_cores.perf_cores = 2;
    return LlmConfig::cpu_fallback("tiny-random-hd32", two_cores);
}

// A private HOME, so the throughput record of the first start lets later starts skip it.
struct BenchHome {
    fs::path dir = fs::temp_directory_path() / ("qv-llm-bench-" + std::to_string(::getpid()));
    BenchHome() {
        fs::create_directories(dir);
        ::setenv("HOME", dir.c_str(), 1);
        set_log_to_stderr(false);
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
        set_log_to_stderr(true);
    }
};

bool bench_ready() {
    if (!fs::exists(kServer) || !fs::exists(kModel)) return false;
    return true;
}

}  // namespace

// Our whole start: port check, arguments, key, spawn, readiness polling, warm-up. The first
// (untimed) start records the throughput baseline, so the timed ones skip the measurement.
static void BM_StartToWarmEngine(benchmark::State& state) {
    if (!bench_ready()) return state.SkipWithError("run `make test-data` for the tiny model");
    BenchHome home;
    ServerStartOptions o;
    o.port = bench_free_port();
    o.poll_interval = std::chrono::milliseconds(state.range(0));
    if (!LlmEngineInner::start(kServer, kModel.string(), bench_config(), o)) return state.SkipWithError("no start");
    // The ready line splits the start into readiness and warm-up.
    std::atomic<std::int64_t> ready_at{0};
    int observer = add_log_observer([&](std::string_view line) {
        if (line.starts_with("[llm] Server ready on port"))
            ready_at = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    double ready_s = 0, warm_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto engine = LlmEngineInner::start(kServer, kModel.string(), bench_config(), o);
        auto t1 = std::chrono::steady_clock::now();
        if (!engine) return state.SkipWithError("start failed");
        state.PauseTiming();
        auto ready = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ready_at.load()));
        ready_s += std::chrono::duration<double>(ready - t0).count();
        warm_s += std::chrono::duration<double>(t1 - ready).count();
        engine = std::unexpected(Error("stop"));
        state.ResumeTiming();
    }
    remove_log_observer(observer);
    state.counters["ready_ms"] = benchmark::Counter(ready_s * 1000, benchmark::Counter::kAvgIterations);
    state.counters["warmup_ms"] = benchmark::Counter(warm_s * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartToWarmEngine)->ArgName("poll_ms")->Arg(500)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The server alone: the same command line spawned directly, /health polled every 5 ms.
static void BM_ServerSpawnToHealthy(benchmark::State& state) {
    if (!bench_ready()) return state.SkipWithError("run `make test-data` for the tiny model");
    BenchHome home;
    auto port = bench_free_port();
    auto argv = llama_server_args(kModel, bench_config(), {}, port, std::nullopt, false);
    argv.insert(argv.begin(), kServer.string());
    const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
    for (auto _ : state) {
        auto p = Process::spawn({.argv = argv, .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
        if (!p) return state.SkipWithError("spawn failed");
        bool ok = false;
        for (int i = 0; i < 2000 && !ok; ++i) {
            if (llm_server_port_alive(port)) {
                auto body = qv::llm::llm_priority::get(health, 2);
                ok = body && body->find("\"ok\"") != std::string::npos;
            }
            if (!ok) std::this_thread::sleep_for(5ms);
        }
        state.PauseTiming();
        p->kill_and_wait();
        state.ResumeTiming();
        if (!ok) return state.SkipWithError("never healthy");
    }
}
BENCHMARK(BM_ServerSpawnToHealthy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The pieces before the spawn.
static void BM_PortCheck(benchmark::State& state) {
    auto port = bench_free_port();
    for (auto _ : state) benchmark::DoNotOptimize(tcp_listeners(port));
}
BENCHMARK(BM_PortCheck)->Unit(benchmark::kMicrosecond);

static void BM_ResolveLaunchCached(benchmark::State& state) {
    if (!bench_ready()) return state.SkipWithError("no llama-server");
    auto config = bench_config();
    config.speculative.mode = LlmSpeculativeMode::ngram;
    if (speculative::resolve_launch(kServer, config).label != "ngram:ngram-simple")
        return state.SkipWithError("unexpected resolution");
    for (auto _ : state) benchmark::DoNotOptimize(speculative::resolve_launch(kServer, config));
}
BENCHMARK(BM_ResolveLaunchCached)->Unit(benchmark::kMicrosecond);

static void BM_ServerKeyFiles(benchmark::State& state) {
    for (auto _ : state) {
        auto auth = ServerAuth::create();
        if (!auth) return state.SkipWithError("key files failed");
    }
}
BENCHMARK(BM_ServerKeyFiles)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
