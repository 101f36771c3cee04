// The page asks is_llm_ready every 2 s while a chat view waits for the model, also while a long
// model request runs. Measured: 1,000 sequential is_llm_ready calls through the bridge (one
// keep-alive connection, as the page's polling makes them) while the model-server double holds a
// non-streaming request; every 50th call a get_llm_status on a second connection shows other
// commands are answered meanwhile. Latency per call as p50/p99/max. The request is held for 20 s,
// not the 5 s of a typical one, so that on a loaded machine all 1,000 calls still fall inside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/llm_commands.h"
#include "main/command_bodies.h"
#include "core/runtime.h"
#include "llm/engine_start.h"
#include "llm/llm_priority.h"
#include "main/dispatcher.h"
#include "session/app_state.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
#include "support/fake_llm_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct CommandsCore {
    qv::test::TempDir dir{"commands-bench"};
    qv::test::ScopedHome home{dir.path()};
    qv::test::FakeLlmServer model;
    qv::Runtime runtime{qv::Runtime::Options{.task_threads = 2, .blocking_threads = 8}};
    qv::main::Dispatcher dispatcher{runtime};
    std::unique_ptr<qv::shell::Shell> shell;
    std::unique_ptr<qv::session::AppState> state;
    std::string token;

    bool start() {
        auto db = qv::db::Database::open(dir / "data");
        if (!db) return false;
        state = std::make_unique<qv::session::AppState>(qv::session::AppState::Parts{
            .db = std::move(*db), .app_data_dir = dir / "data", .llm_models_dir = dir / "llm-models", .runtime = &runtime});
        dispatcher.install(qv::commands::CommandServices().add(state->llm_host).keep(
            qv::commands::ModelServices{.db = state->db, .llm = state->llm_host}));
        auto started = qv::shell::Shell::start({.headless = true, .ipc = &dispatcher, .print_line = [](const std::string&) {}});
        if (!started) return false;
        shell = std::move(*started);
        if (!shell->open_window(qv::shell::app_config().main_window)) return false;
        auto address = *shell->bridge().window_address("main");
        token = address.substr(address.find("#token=") + 7);

        model.answer_probes();
        auto& host = state->llm_host;
        host.start_options.port = static_cast<std::uint16_t>(model.port());
        host.engine.install(qv::llm::LlmEngineInner::attach(host.start_options.port));
        return host.engine.is_ready();   // the context window is read here, not during the measurement
    }
};

double commands_percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_IsLlmReadyWhileARequestHoldsTheModel(benchmark::State& state) {
    CommandsCore core;
    if (!core.start()) return state.SkipWithError("core did not start");
    qv::test::BridgeClient poller(core.shell->bridge().port());
    qv::test::BridgeClient other(core.shell->bridge().port());
    for (int i = 0; i < 50; ++i) poller.call("is_llm_ready", "{}", core.token);   // warm-up
    if (poller.call("is_llm_ready", "{}", core.token).body != "true") return state.SkipWithError("not ready");

    std::vector<double> us;
    std::size_t others = 0;
    for (auto _ : state) {
        core.model.push({.body = qv::test::chat_reply("done"), .delay = 20s});
        auto held = std::async(std::launch::async, [&] { return core.state->llm_engine.simple_chat("", "hi", 8, 0.f); });
        while (qv::llm::llm_priority::ACTIVE_LLM_HTTP_PID.pid() == 0) std::this_thread::sleep_for(1ms);
        for (int i = 0; i < 1000; ++i) {
            const auto t0 = Clock::now();
            auto r = poller.call("is_llm_ready", "{}", core.token);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (r.body != "true") return state.SkipWithError("is_llm_ready did not answer true");
            if (i % 50 == 0 && other.call("get_llm_status", "{}", core.token).status == 200) ++others;
        }
        if (held.wait_for(0s) == std::future_status::ready) return state.SkipWithError("the request ended too early");
        if (!held.get()) return state.SkipWithError("the held request failed");
    }
    state.counters["p50_us"] = commands_percentile(us, 0.50);
    state.counters["p99_us"] = commands_percentile(us, 0.99);
    state.counters["max_us"] = commands_percentile(us, 1.0);
    state.counters["calls"] = static_cast<double>(us.size());
    state.counters["other_answered"] = static_cast<double>(others);
}
BENCHMARK(BM_IsLlmReadyWhileARequestHoldsTheModel)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
