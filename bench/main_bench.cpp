// Start-up time: from spawning the program (--headless --background, no models installed) to
// its last start-up line, with a fresh data folder (schema built from nothing) and with the
// folder of an earlier run; the floor of it, a run of --version (loading the program and its
// libraries, nothing else); and the start-up sequence alone, in process.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/events.h"
#include "core/log.h"
#include "core/process.h"
#include "core/runtime.h"
#include "main/startup.h"

namespace {

using namespace std::chrono_literals;

// Reads standard error until the start-up's last line; false on time-out or end of stream.
bool bench_wait_for_setup(int fd) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + 10s;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find("[cascade] classifier worker spawned\n") != std::string::npos) return true;
    }
    return false;
}

void BM_StartUpToSetupDone(benchmark::State& state) {
    const bool fresh = state.range(0) != 0;
    char tmpl[] = "/tmp/qv-startup-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto home = fresh ? root / std::to_string(run++) : root / "kept";
        qv::SpawnOptions o;
        o.argv = {QV_PROGRAM_PATH, "--headless", "--background"};
        o.env_set = {{"XDG_DATA_HOME", (home / "data").string()}, {"HOME", home.string()}};
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto child = qv::Process::spawn(o);
        if (!child || !bench_wait_for_setup(child->stderr_fd())) {
            state.SkipWithError("the program did not finish its start-up");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        child->signal(SIGTERM);
        (void)child->wait_for(10s);
        state.ResumeTiming();
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_StartUpToSetupDone)->Arg(1)->Arg(0)->ArgNames({"fresh_folder"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ProgramVersion(benchmark::State& state) {
    for (auto _ : state) {
        qv::SpawnOptions o;
        o.argv = {QV_PROGRAM_PATH, "--version"};
        auto child = qv::Process::spawn(o);
        if (!child || !child->wait_for(10s)) {
            state.SkipWithError("--version did not run");
            break;
        }
    }
}
BENCHMARK(BM_ProgramVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

struct BenchNoEvents final : qv::EventSink {
    void emit(std::string_view, std::string_view) override {}
};

void BM_SetupApp(benchmark::State& state) {
    const bool fresh = state.range(0) != 0;
    char tmpl[] = "/tmp/qv-setup-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    qv::Runtime runtime;
    BenchNoEvents events;
    qv::set_log_to_stderr(false);
    int run = 0;
    for (auto _ : state) {
        const auto dir = fresh ? root / std::to_string(run++) : root / "kept";
        auto app = qv::main::setup_app({.events = &events, .runtime = &runtime, .app_data_dir = dir});
        if (!app) {
            state.SkipWithError("setup failed");
            break;
        }
        state.PauseTiming();
        app->reset();
        state.ResumeTiming();
    }
    qv::set_log_to_stderr(true);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_SetupApp)->Arg(1)->Arg(0)->ArgNames({"fresh_folder"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
