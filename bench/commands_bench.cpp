// The account commands the page and the workspace sync read most, through the page bridge on
// the real keyring: p50/p95 of sequential get_auth_token and get_account_identity calls on one
// keep-alive connection (each a blocking-pool task doing one or four keyring lookups). Run under
// scripts/test-services/keyring.sh; without its bus the benchmarks skip. The integrations panel's
// home through the same bridge: p50/p95 of sequential get_integrations_home calls over a store
// with 40 runs (target: p95 under 20 ms); no keyring needed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/account_commands.h"
#include "commands/integration_commands.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/database.h"
#include "integrations/secret_store.h"
#include "integrations/store.h"
#include "main/command_bodies.h"
#include "main/dispatcher.h"
#include "memory/account_secrets.h"
#include "memory/qel_session.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
#include "support/keyring.h"
#include "support/temp_dir.h"

namespace {

// A core serving the page bridge over a database in a fresh folder; `problem` says why not.
struct BenchCore {
    qv::test::TempDir dir;
    qv::test::ScopedHome home{dir.path()};
    std::optional<qv::db::Database> db;
    qv::Runtime runtime{qv::Runtime::Options{.task_threads = 2, .blocking_threads = 8}};
    std::unique_ptr<qv::main::Dispatcher> dispatcher;
    std::unique_ptr<qv::shell::Shell> shell;
    std::string token;
    std::string problem;

    explicit BenchCore(const char* name) : dir(name) { qv::set_log_to_stderr(false); }
    ~BenchCore() { qv::set_log_to_stderr(true); }

    bool open_db() {
        auto opened = qv::db::Database::open(dir.path());
        if (!opened) {
            problem = opened.error().message();
            return false;
        }
        db.emplace(std::move(*opened));
        return true;
    }
    void serve(const qv::commands::CommandServices& services) {
        dispatcher = std::make_unique<qv::main::Dispatcher>(runtime);
        dispatcher->install(services);
        auto started = qv::shell::Shell::start(
            {.headless = true, .ipc = dispatcher.get(), .print_line = [](const std::string&) {}});
        if (!started) {
            problem = started.error().message();
            return;
        }
        shell = std::move(*started);
        (void)shell->open_window(qv::shell::app_config().main_window);
        auto address = *shell->bridge().window_address("main");
        token = address.substr(address.find("#token=") + 7);
    }
};

struct SignedInCore : BenchCore {
    SignedInCore() : BenchCore("bench-accounts") {
        // Two [auth] lines per call would drown the table: the core logs nothing.
        if (auto why = qv::test::keyring_service_missing()) {
            problem = *why;
            return;
        }
        auto secrets = std::make_shared<qv::integrations::ListenerSecrets>();
        qv::memory::install_account_secrets(secrets);
        if (!open_db()) return;
        auto stored = secrets->store("device-token", "bench-device-token");
        if (stored) {
            stored = qv::memory::qel_session::store_account_identity_inner(*secrets, "corporate", "bench@example.com",
                                                                           "org-bench", "Bench Org");
        }
        if (!stored || !db->set_active_local_account("bench@example.com")) {
            problem = stored ? "activate failed" : stored.error().message();
            return;
        }
        serve(qv::commands::CommandServices().add(*db));
    }
    ~SignedInCore() {
        if (!problem.empty()) return;
        for (auto name : {"device-token", "account-email", "account-mode", "account-org-id", "account-org-name"})
            (void)qv::integrations::delete_listener_secret(name);
    }
};

double commands_bench_percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// 200 sequential calls per iteration on one keep-alive connection; their p50 and p95.
void commands_bench_measure(benchmark::State& state, qv::test::BridgeClient& client, const std::string& token,
                            const char* command) {
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            auto r = client.call(command, "{}", token);
            const auto t1 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(r);
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
    }
    state.counters["p50_ms"] = commands_bench_percentile(ms, 0.50);
    state.counters["p95_ms"] = commands_bench_percentile(ms, 0.95);
    state.counters["calls"] = static_cast<double>(ms.size());
}

void commands_bench_calls(benchmark::State& state, const char* command, std::string_view want_prefix) {
    SignedInCore core;
    if (!core.problem.empty()) return state.SkipWithError(core.problem.c_str());
    qv::test::BridgeClient client(core.shell->bridge().port());
    for (int i = 0; i < 20; ++i) client.call(command, "{}", core.token);   // warm-up: session and proxies
    if (!client.call(command, "{}", core.token).body.starts_with(want_prefix))
        return state.SkipWithError("unexpected answer");
    commands_bench_measure(state, client, core.token, command);
}

// A core with only the integration commands, over a store with some history.
struct IntegrationsCore : BenchCore {
    IntegrationsCore() : BenchCore("bench-integrations") {
        if (!open_db()) return;
        if (!qv::integrations::ensure_schema(*db) || !qv::integrations::seed_default_sources(*db)) {
            problem = "seed failed";
            return;
        }
        for (int i = 0; i < 40; ++i) {
            auto run = qv::integrations::start_run(*db, qv::integrations::kLocalNotes, "notes_files");
            if (!run || !qv::integrations::finish_run(*db, *run, "completed", {.imported_count = i},
                                                      nlohmann::json::array())) {
                problem = "runs failed";
                return;
            }
        }
        serve(qv::commands::CommandServices().keep(qv::commands::IntegrationApp{.db = &*db}));
    }
};

void BM_GetIntegrationsHome(benchmark::State& state) {
    IntegrationsCore core;
    if (!core.problem.empty()) return state.SkipWithError(core.problem.c_str());
    qv::test::BridgeClient client(core.shell->bridge().port());
    for (int i = 0; i < 20; ++i) client.call("get_integrations_home", "{}", core.token);
    if (!client.call("get_integrations_home", "{}", core.token).body.starts_with(R"({"sources":[)"))
        return state.SkipWithError("unexpected answer");
    commands_bench_measure(state, client, core.token, "get_integrations_home");
}
BENCHMARK(BM_GetIntegrationsHome)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GetAuthToken(benchmark::State& state) {
    commands_bench_calls(state, "get_auth_token", "\"bench-device-token\"");
}
BENCHMARK(BM_GetAuthToken)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GetAccountIdentity(benchmark::State& state) {
    commands_bench_calls(state, "get_account_identity", R"({"mode":"corporate","email":"bench@example.com")");
}
BENCHMARK(BM_GetAccountIdentity)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
