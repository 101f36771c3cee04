// The engine's start, requests, re-nice and stop against the real llama-server on the
// generated tiny GGUF (random weights: replies are noise, their shape is real).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/port_owner.h"
#include "core/process.h"
#include "core/text.h"
#include "support/lane_fixture.h"
#include "llm/curl_request.h"
#include "llm/llm_priority.h"
#include "llm/server_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::string> process_argv(pid_t pid) {
    auto raw = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline").value_or("");
    std::vector<std::string> argv;
    for (auto a : split(raw, '\0')) argv.emplace_back(a);
    if (!argv.empty() && argv.back().empty()) argv.pop_back();
    return argv;
}

// Niceness of every thread of the process.
std::vector<int> thread_niceness(pid_t pid) {
    std::vector<int> out;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end; !ec && it != end;
         it.increment(ec)) {
        errno = 0;
        int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(it->path().filename().string())));
        if (errno == 0) out.push_back(n);
    }
    return out;
}

bool reaped(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

std::string http_status_without_key(const std::string& url) {
    auto r = run_process({.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url}});
    return r ? r->out : "";
}

struct LlamaProcessTest : ::testing::Test {
    test::TempDir dir{"llama-process"};
    test::ScopedHome home{dir.path()};
    fs::path server = test::llama_server_path();
    fs::path model = test::tiny_gguf_model_hd32();
    LlmConfig config;
    int port = 0;

    void SetUp() override {
        test::reset_lanes();
        ASSERT_TRUE(test::generated_file_ready(model));
        HardwareProfile two_cores;
        two_cores.perf_cores = 2;
        config = LlmConfig::cpu_fallback("tiny-random-hd32", two_cores);
        auto p = test::free_loopback_port();
        ASSERT_TRUE(p);
        port = *p;
    }
    ServerStartOptions options() const {
        ServerStartOptions o;
        o.port = static_cast<std::uint16_t>(port);
        return o;
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
    json stored_canary() const {
        auto text = read_file(dir / "home" / ".quorvane-listener" / "llm-config.json");
        return text ? json::parse(*text, nullptr, false).value("speculative_canary", json()) : json();
    }
};

TEST_F(LlamaProcessTest, StartsAnswersOnlyWithItsKeyAndStopsWithoutATrace) {
    test::LogCapture logs(true);
    auto engine = LlmEngineInner::start(server, model.string(), config, options());
    ASSERT_TRUE(engine) << engine.error().describe() << "\n" << join(logs.lines(), "\n");
    const pid_t pid = static_cast<pid_t>(engine->pid());

    for (const auto& line : {fmt::format("[llm] Starting llama-server on port {}...", port),
                             std::string("[llm] Config: 2t/2tb, 8K ctx, batch 512, 0 GPU, 1 parallel slots, spec off"),
                             fmt::format("[llm] Server started (pid={}), waiting for it to be ready...", pid),
                             fmt::format("[llm] Server ready on port {}", port)})
        EXPECT_TRUE(logs.contains(line)) << line;
    EXPECT_EQ(logs.lines_starting("[llm] Warmup completed in ").size(), 1u) << join(logs.lines(), "\n");
    ASSERT_EQ(logs.lines_starting("[llm] Speculative canary: mode=off tps=").size(), 1u) << join(logs.lines(), "\n");

    // The exact command line, then our key file, readable by us alone.
    auto argv = process_argv(pid);
    auto key_file = server_auth_header()->parent_path() / "api-key";
    auto want = llama_server_args(model, config, {}, static_cast<std::uint16_t>(port), key_file);
    want.insert(want.begin(), server.string());
    EXPECT_EQ(argv, want);
    struct stat st{};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(key_file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto canary = stored_canary();
    EXPECT_TRUE(canary.value("server_build", "").starts_with("version: ")) << canary;
    EXPECT_EQ(canary.value("model_name", ""), "tiny-random-hd32");
    EXPECT_EQ(canary.value("mode", ""), "off");
    EXPECT_GT(canary.value("baseline_tps", 0.0), 0.0);

    auto completion = llm_priority::post_json(url() + "/completion", R"({"prompt":"Hello","n_predict":4})", 60);
    ASSERT_TRUE(completion) << completion.error().message();
    EXPECT_TRUE(json::parse(*completion, nullptr, false).value("content", json()).is_string()) << *completion;
    EXPECT_EQ(http_status_without_key(url() + "/props"), "401");
    EXPECT_TRUE(engine->is_alive());

    engine->adjust_priority(false);
    EXPECT_TRUE(logs.contains(fmt::format("[llm] Adjusting llama-server (pid={}) niceness to 19", pid)));
    auto nice = thread_niceness(pid);
    EXPECT_GT(nice.size(), 1u);
    EXPECT_EQ(std::count(nice.begin(), nice.end(), 19), static_cast<long>(nice.size()));

    engine = std::unexpected(Error("dropped"));
    EXPECT_TRUE(logs.contains(fmt::format("[llm] Shutting down llama-server (pid={})", pid)));
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(fs::exists(key_file.parent_path()));
    EXPECT_FALSE(fs::exists(dir / "home" / ".quorvane-listener" / "llm-server.pid"));
    EXPECT_EQ(server_auth_header(), std::nullopt);
    EXPECT_FALSE(llm_server_port_alive(static_cast<std::uint16_t>(port)));
}

TEST_F(LlamaProcessTest, TheBaselineIsMeasuredOnceAndNgramLaunchesAreMeasuredAgainstIt) {
    test::LogCapture logs(true);
    ASSERT_TRUE(LlmEngineInner::start(server, model.string(), config, options()));
    auto baseline = stored_canary().value("baseline_tps", 0.0);
    ASSERT_GT(baseline, 0.0);

    logs.clear();
    ASSERT_TRUE(LlmEngineInner::start(server, model.string(), config, options()));
    EXPECT_TRUE(logs.contains("[llm] Speculative canary: skipped (baseline already recorded for this build + model)"));

    logs.clear();
    config.speculative.mode = LlmSpeculativeMode::ngram;
    auto engine = LlmEngineInner::start(server, model.string(), config, options());
    ASSERT_TRUE(engine) << engine.error().describe() << "\n" << join(logs.lines(), "\n");
    EXPECT_TRUE(logs.contains("[llm] Config: 2t/2tb, 8K ctx, batch 512, 0 GPU, 1 parallel slots, spec ngram:ngram-simple"));
    auto argv = process_argv(static_cast<pid_t>(engine->pid()));
    const std::vector<std::string> ngram_args = {"--spec-type", "ngram-simple"};
    EXPECT_NE(std::search(argv.begin(), argv.end(), ngram_args.begin(), ngram_args.end()), argv.end()) << join(argv, " ");
    auto canary = stored_canary();
    EXPECT_EQ(canary.value("mode", ""), "ngram:ngram-simple");
    EXPECT_EQ(canary.value("baseline_tps", 0.0), baseline);
    EXPECT_TRUE(engine->is_alive());
}

TEST_F(LlamaProcessTest, OnlyAStaleServerOfOursIsKilled) {
    // Ours: the recorded pid, or a llama-server (by name, wherever it lives) given our port. A
    // renamed copy is some other program unless the record names it.
    auto old_copy = dir / "old" / "llama-server";
    auto renamed = dir / "old" / "model-host";
    ASSERT_TRUE(create_private_dir(old_copy.parent_path()));
    fs::copy_file(server, old_copy);
    fs::copy_file(server, renamed);
    struct Case { const char* name; fs::path program; bool recorded; bool ours; };
    for (const auto& c : {Case{"same_program", server, false, true}, Case{"recorded_older_copy", old_copy, true, true},
                          Case{"unrecorded_copy", old_copy, false, true}, Case{"recorded_renamed", renamed, true, true},
                          Case{"unrecorded_renamed", renamed, false, false}}) {
        SCOPED_TRACE(c.name);
        auto stale = Process::spawn({.argv = {c.program.string(), "-m", model.string(), "--port", std::to_string(port),
                                              "-c", "512", "-t", "1", "--log-disable"},
                                     .stdout_mode = Stdio::Null,
                                     .stderr_mode = Stdio::Null});
        ASSERT_TRUE(stale);
        ASSERT_TRUE(test::wait_until([&] { return llm_server_port_alive(static_cast<std::uint16_t>(port)); }, 30s));
        auto record = dir / "home" / ".quorvane-listener" / "llm-server.pid";
        fs::remove(record);
        if (c.recorded) {
            ASSERT_TRUE(create_private_dir(record.parent_path()));
            ASSERT_TRUE(write_file_atomic(record, fmt::format("{} {}\n", stale->pid(),
                                                              process_start_ticks(stale->pid()).value())));
        }
        test::LogCapture logs(true);
        auto engine = LlmEngineInner::start(server, model.string(), config, options());
        if (c.ours) {
            ASSERT_TRUE(engine) << engine.error().describe();
            EXPECT_TRUE(logs.contains(
                fmt::format("[llm] Killing stale process(es) on port {}: [{}]", port, stale->pid())));
            EXPECT_TRUE(stale->wait_for(10s)) << "the stale server was stopped";
        } else {
            ASSERT_FALSE(engine);
            EXPECT_EQ(engine.error().message(), fmt::format("port {} is used by another program", port));
            EXPECT_TRUE(stale->running());
            stale->kill_and_wait();
        }
    }
}

}  // namespace
}  // namespace qv::llm
