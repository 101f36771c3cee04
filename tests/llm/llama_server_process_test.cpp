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
#include "llm/server_record.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "tiny_llama.h"

namespace qv::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Starts real servers through LlmEngineInner::start and judges them from outside, by their command
// line in /proc, signals, thread niceness, HTTP status and the files they leave. The fixture gives
// each test its own home, port and CPU configuration, while the captured log and the stored canary
// show what a start decided. A server lives as long as the returned engine, so the tests end one
// by dropping that value. The last test also launches a server by itself, to see what a start does
// about a process already on its port.
std::vector<std::string> process_argv(pid_t pid) {
    auto raw = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline").value_or("");
    std::vector<std::string> argv;
    for (auto a : split(raw, '\0')) argv.emplace_back(a);
    // Each argument in cmdline ends with a NUL, so "a\0b\0" splits into "a", "b" and an empty
    // piece, which is dropped. Only one piece goes, so a real empty last argument survives. An
    // unreadable entry gives an empty list.
    if (!argv.empty() && argv.back().empty()) argv.pop_back();
    return argv;
}

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
// ESRCH means it was also waited for. The pid > 0 guard matters because kill() takes zero and
// negative values as process groups.
bool reaped(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

std::string http_status_without_key(const std::string& url) {
    // A bare curl, so no key is sent. The body is discarded and -w leaves the status code as the
    // only output; the result is empty if curl could not be run.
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
    // Built from dir, so it must stay declared after it.
    fs::path record_file = dir.path() / "data" / std::string(kAppIdentifier) / "llm-server.pid";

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
    // Each call names the same port, so successive starts in one test all ask for it.
    ServerStartOptions options() const {
        ServerStartOptions o;
        o.port = static_cast<std::uint16_t>(port);
        return o;
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
    // Null when the file is absent or has no speculative_canary entry. value() on a null throws,
    // so a test that reads a field from it fails instead of quietly getting the default.
    json stored_canary() const {
        auto text = read_file(dir / "home" / ".quorvane-listener" / "llm-config.json");
        return text ? json::parse(*text, nullptr, false).value("speculative_canary", json()) : json();
    }
};

TEST_F(LlamaProcessTest, StartsAnswersOnlyWithItsKeyAndStopsWithoutATrace) {
    test::LogCapture logs(true);
    auto engine = LlmEngineInner::start(server, model.string(), config, options());
    ASSERT_TRUE(engine) << engine.error().describe() << "\n" << join(logs.lines(), "\n");
    // Copied now because it is still needed after the engine is gone.
    const pid_t pid = static_cast<pid_t>(engine->pid());

    // The loop needs a braced list of one type, so the plain literal is wrapped in std::string to
    // match what fmt::format returns.
    for (const auto& line : {fmt::format("[llm] Starting llama-server on port {}...", port),
                             std::string("[llm] Config: 2t/2tb, 8K ctx, batch 512, CPU only, 1 parallel slots, spec off"),
                             fmt::format("[llm] Server started (pid={}), waiting for it to be ready...", pid),
                             fmt::format("[llm] Server ready on port {}", port)})
        EXPECT_TRUE(logs.contains(line)) << line;
    EXPECT_EQ(logs.lines_starting("[llm] Warmup completed in ").size(), 1u) << join(logs.lines(), "\n");
    ASSERT_EQ(logs.lines_starting("[llm] Speculative canary: mode=off tps=").size(), 1u) << join(logs.lines(), "\n");

    // The exact command line, then our key file, readable by us alone.
    auto argv = process_argv(pid);
    // Taken while the server runs: once it stops, server_auth_header() is empty and the path can't
    // be worked out any more.
    auto key_file = server_auth_header()->parent_path() / "api-key";
    auto want = llama_server_args(model, config, {}, static_cast<std::uint16_t>(port), key_file, false);
    want.insert(want.begin(), server.string());
    // Equality covers order and count too, so an argument added, lost or moved fails here.
    EXPECT_EQ(argv, want);
    struct stat st{};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    // The mask drops the file-type bits: a regular file with mode 0100600 compares as 0600.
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
    // The completion above went through llm_priority and was answered; the same server refuses a
    // request without the key. The pair shows that the key is what makes the difference.
    EXPECT_EQ(http_status_without_key(url() + "/props"), "401");
    EXPECT_TRUE(engine->is_alive());

    engine->adjust_priority(false);
    EXPECT_TRUE(logs.contains(fmt::format("[llm] Adjusting llama-server (pid={}) niceness to 19", pid)));
    auto nice = test::thread_niceness(pid);
    // With one thread the next check would not show that the change reaches every thread.
    EXPECT_GT(nice.size(), 1u);
    EXPECT_EQ(std::count(nice.begin(), nice.end(), 19), static_cast<long>(nice.size()));

    // Assigning an error destroys the engine held in the result, and that stops the server. The
    // checks that follow don't poll, so the stop has to be complete, including the wait for the
    // child, when this statement ends.
    engine = std::unexpected(Error("dropped"));
    EXPECT_TRUE(logs.contains(fmt::format("[llm] Shutting down llama-server (pid={})", pid)));
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(fs::exists(key_file.parent_path()));
    EXPECT_FALSE(fs::exists(record_file));
    EXPECT_EQ(server_auth_header(), std::nullopt);
    EXPECT_FALSE(llm_server_port_alive(static_cast<std::uint16_t>(port)));
}

TEST_F(LlamaProcessTest, TheBaselineIsMeasuredOnceAndNgramLaunchesAreMeasuredAgainstIt) {
    test::LogCapture logs(true);
    // The result is a temporary that dies with the statement, so this server has stopped before
    // the next start asks for the same port.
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
    EXPECT_TRUE(logs.contains("[llm] Config: 2t/2tb, 8K ctx, batch 512, CPU only, 1 parallel slots, spec ngram:ngram-simple"));
    auto argv = process_argv(static_cast<pid_t>(engine->pid()));
    const std::vector<std::string> ngram_args = {"--spec-type", "ngram-simple"};
    // Searches for the two arguments as a neighbouring pair, since the value has to follow its
    // flag directly.
    EXPECT_NE(std::search(argv.begin(), argv.end(), ngram_args.begin(), ngram_args.end()), argv.end()) << join(argv, " ");
    auto canary = stored_canary();
    EXPECT_EQ(canary.value("mode", ""), "ngram:ngram-simple");
    // Exact comparison of doubles is intended: the ngram launch must carry the stored baseline
    // over, and a new measurement would hardly give the same number.
    EXPECT_EQ(canary.value("baseline_tps", 0.0), baseline);
    EXPECT_TRUE(engine->is_alive());
}

// A server is ours when the data folder's record names it and it takes the key we started it
// with; its program and its command line prove nothing. The server a run left when it ended is
// stopped by the next start; a llama-server on our port that we did not record is left alone,
// and ours starts on another port.
TEST_F(LlamaProcessTest, OnlyAServerOurRecordAndKeyProveIsStopped) {
    // Both files carry the same key in two forms: the server launched below reads api-key, and
    // auth-header holds it as a ready request header.
    const auto key_dir = dir / "ended-run-key";
    ASSERT_TRUE(create_private_dir(key_dir));
    ASSERT_TRUE(write_file_atomic(key_dir / "api-key", "k-ended-run\n", 0600));
    ASSERT_TRUE(write_file_atomic(key_dir / "auth-header", "Authorization: Bearer k-ended-run\n", 0600));
    // A short-lived process supplies a pid and start time that really belonged to something now
    // ended, to stand as the owner in the record.
    auto ended = Process::spawn({.argv = {"sleep", "600"}, .stdout_mode = Stdio::Null});
    ASSERT_TRUE(ended);
    const pid_t ended_pid = ended->pid();
    // Read before the kill, because the start time can't be looked up once the process is gone.
    // The pid alone would not do, as the system may reuse it.
    const auto ended_ticks = *process_start_ticks(ended_pid);
    ended->kill_and_wait();

    struct Case { const char* name; bool recorded; };
    // Both cases launch the same program with the same arguments, key and port. Only the record
    // differs, so it alone decides the outcome.
    for (const auto& c : {Case{"recorded_by_a_run_that_ended", true}, Case{"not_recorded", false}}) {
        SCOPED_TRACE(c.name);
        auto stale = Process::spawn({.argv = {server.string(), "-m", model.string(), "--port", std::to_string(port), "-c",
                                              "512", "-t", "1", "--log-disable", "--api-key-file",
                                              (key_dir / "api-key").string()},
                                     .stdout_mode = Stdio::Null,
                                     .stderr_mode = Stdio::Null});
        ASSERT_TRUE(stale);
        // Loaded: a server still loading answers every key alike and proves nothing.
        ASSERT_TRUE(test::wait_until(
            [&] { return llm_priority::get(url() + "/health", 2).value_or("").find("\"ok\"") != std::string::npos; }, 60s));
        if (c.recorded) {
            ServerRecord(record_file).add({.pid = stale->pid(),
                                           .ticks = *process_start_ticks(stale->pid()),
                                           .port = static_cast<std::uint16_t>(port),
                                           .owner = ended_pid,
                                           .owner_ticks = ended_ticks,
                                           .key_dir = key_dir});
        }
        test::LogCapture logs(true);
        auto engine = LlmEngineInner::start(server, model.string(), config, options());
        ASSERT_TRUE(engine) << engine.error().describe();
        if (c.recorded) {
            EXPECT_TRUE(logs.contains(fmt::format("[llm] Killing stale process(es) on port {}: [{}]", port, stale->pid())));
            // The stale server is this test's own child, so its exit is collected here.
            EXPECT_TRUE(stale->wait_for(10s)) << "the ended run's server was stopped";
            EXPECT_EQ(engine->port(), port);
            EXPECT_FALSE(fs::exists(key_dir)) << "the ended run's key";
        } else {
            EXPECT_TRUE(logs.contains(fmt::format("[llm] port {} is used by another program (pid {}, llama-server); "
                                                  "starting on port {} instead",
                                                  port, stale->pid(), engine->port())))
                << join(logs.lines(), "\n");
            // The start moved to a free port and didn't wait for this one or take it over.
            EXPECT_NE(engine->port(), port);
            EXPECT_TRUE(stale->running());
            EXPECT_TRUE(engine->is_alive());
            // The start left this server alone, so the test has to end it.
            stale->kill_and_wait();
        }
        // The recorded case ends with the key directory deleted, and the next server's
        // --api-key-file points into it, so the directory and both files are made again.
        ASSERT_TRUE(create_private_dir(key_dir));
        ASSERT_TRUE(write_file_atomic(key_dir / "api-key", "k-ended-run\n", 0600));
        ASSERT_TRUE(write_file_atomic(key_dir / "auth-header", "Authorization: Bearer k-ended-run\n", 0600));
    }
}

}  // namespace
}  // namespace qv::llm
