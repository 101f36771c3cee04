// The settings view asks get_llm_config and list_llm_models every time it opens. Both are
// measured through the bridge as the page calls them, on one keep-alive connection:
// get_llm_config over a stored n-gram configuration with the real llama-server, after a first
// call has cached the server's --help and --version texts; list_llm_models over 20 model files
// (sparse, named after the model families).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/llm_config_commands.h"
#include "core/fs.h"
#include "core/runtime.h"
#include "llm/engine_start.h"
#include "main/command_bodies.h"
#include "main/dispatcher.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

// Member order matters: the shell is given a pointer to the dispatcher, which is built on the
// runtime, so client and shell are declared last and destroyed first.
struct SettingsCore {
    qv::test::TempDir dir{"settings-bench"};
    qv::test::ScopedHome home{dir.path()};
    qv::Runtime runtime{qv::Runtime::Options{.task_threads = 2, .blocking_threads = 4}};
    qv::main::Dispatcher dispatcher{runtime};
    qv::llm::LlmHost host;
    std::unique_ptr<qv::shell::Shell> shell;
    std::unique_ptr<qv::test::BridgeClient> client;
    std::string token;

    // Fills in the host before its commands are installed, then opens the window before asking for
    // its address, which carries the token. On false, `client` is still null and call() must not
    // be used.
    bool start() {
        host.models.models_dir = dir / "llm-models";
        // Without a fallback, models_dir is the one directory set here, which the exact count of
        // 20 files relies on.
        host.models.fallback_dir = std::nullopt;
        host.find_server = [] { return std::optional(qv::test::llama_server_path()); };
        fs::create_directories(host.models.models_dir);
        dispatcher.install(qv::commands::CommandServices().add(host));
        auto started = qv::shell::Shell::start({.headless = true, .ipc = &dispatcher, .print_line = [](const std::string&) {}});
        if (!started) return false;
        shell = std::move(*started);
        if (!shell->open_window(qv::shell::app_config().main_window)) return false;
        token = qv::test::token_of(*shell->bridge().window_address("main"));
        client = std::make_unique<qv::test::BridgeClient>(shell->bridge().port());
        return true;
    }
    // Sends a command with empty arguments. All calls share one client, so connecting is not
    // repeated by the code here.
    qv::test::HttpReply call(const std::string& command) { return client->call(command, "{}", token); }
};

void BM_GetLlmConfigAfterTheFirstCall(benchmark::State& state) {
    SettingsCore core;
    if (!core.start()) return state.SkipWithError("core did not start");
    auto config = qv::llm::LlmConfig::for_preset("balanced", qv::llm::HardwareProfile::detect(), {});
    config.speculative.mode = qv::llm::LlmSpeculativeMode::ngram;
    // Asked for while core's ScopedHome is in place, so that the configuration is stored for the
    // temporary home. The server core is already running by then; the check on the first reply
    // shows that the command sees the stored mode.
    auto path = qv::llm::default_llm_config_path();
    if (!path || !config.save(*path)) return state.SkipWithError("could not store the configuration");
    auto first = core.call("get_llm_config");
    auto resolved = nlohmann::json::parse(first.body, nullptr, false)["speculative_resolved"]["mode"];
    // Confirms that the n-gram mode was resolved against the server before anything is timed. In a
    // reply object without these keys the lookup gives null, which fails the comparison as well,
    // and the body is reported.
    if (resolved != "ngram:ngram-simple") return state.SkipWithError(("not resolved: " + first.body).c_str());
    for (auto _ : state) {
        auto r = core.call("get_llm_config");
        if (r.status != 200) return state.SkipWithError(r.body.c_str());
        benchmark::DoNotOptimize(r.body);
    }
}
BENCHMARK(BM_GetLlmConfigAfterTheFirstCall)->Unit(benchmark::kMicrosecond);

void BM_ListLlmModelsOver20Files(benchmark::State& state) {
    SettingsCore core;
    if (!core.start()) return state.SkipWithError("core did not start");
    constexpr const char* kFamilies[] = {"E2B", "E4B", "26B-A4B", "custom"};
    for (int i = 0; i < 20; ++i) {
        // The index picks the family and keeps names unique: i = 5 gives gemma-4-E4B-it-q5.gguf,
        // and each family gets five files.
        auto file = core.host.models.models_dir / fmt::format("gemma-4-{}-it-q{}.gguf", kFamilies[i % 4], i);
        { std::ofstream(file).put('\0'); }
        // Resizing needs an existing file, and the braces above close the stream first. Sizes run
        // from 1 GB (i = 0) to 5.75 GB (i = 19); the 64-bit cast matters because 19 * 250,000,000
        // does not fit in 32 bits.
        fs::resize_file(file, 1'000'000'000ULL + static_cast<std::uint64_t>(i) * 250'000'000ULL);
    }
    auto first = core.call("list_llm_models");
    // Text that is not JSON parses to a discarded value instead of throwing, and its size is never
    // 20, so it is reported here too.
    if (nlohmann::json::parse(first.body, nullptr, false).size() != 20) return state.SkipWithError(first.body.c_str());
    for (auto _ : state) {
        auto r = core.call("list_llm_models");
        // Only the status is tested inside the loop, which keeps JSON parsing out of the measured
        // time.
        if (r.status != 200) return state.SkipWithError(r.body.c_str());
        benchmark::DoNotOptimize(r.body);
    }
    state.counters["files"] = 20;
}
BENCHMARK(BM_ListLlmModelsOver20Files)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
