// The model-server process without a real model: command lines, discovery, the GPU probe,
// the port rule, the data folder's record of our servers, and starts against stand-in programs
// (the MLX server double, a server that never gets ready, one that cannot be spawned, one that
// is stopped while it starts).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/fs.h"
#include "core/port_owner.h"
#include "core/process.h"
#include "core/text.h"
#include "llm/llm_switches.h"
#include "support/lane_fixture.h"
#include "llm/curl_request.h"
#include "llm/server_process.h"
#include "llm/server_record.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Every reading moves the clock on by `step`: the readiness loop reads it once per check, so
// the n-th check sees n steps, and 120 s pass in 13 checks. With a gate, time stands still
// until the gate opens (at the latest after 20 real seconds), so a slow stand-in that is still
// starting up does not use up the steps.
class StepClock final : public Clock {
public:
    explicit StepClock(std::chrono::seconds step, std::function<bool()> gate = {})
        : step_(step), gate_(std::move(gate)) {}
    std::chrono::steady_clock::time_point steady_now() const override {
        if (!open_ && gate_ && !gate_() && std::chrono::steady_clock::now() - base_ < 20s) return base_;
        open_ = true;
        return base_ + step_ * ++calls_;
    }
    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }

private:
    std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
    std::chrono::seconds step_;
    std::function<bool()> gate_;
    mutable std::atomic<bool> open_{false};
    mutable std::atomic<int> calls_{-1};
};

fs::path write_script(const fs::path& path, const std::string& body) {
    EXPECT_TRUE(create_private_dir(path.parent_path()));
    {
        std::ofstream f(path);
        f << "#!/bin/sh\n" << body << "\n";
    }
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

fs::path fake_server_py() { return test::source_dir() / "tests" / "llm" / "fake_model_server.py"; }

// The pid a start announced in "[llm] Server started (pid=N), ...".
pid_t started_pid(const test::LogCapture& logs) {
    for (const auto& l : logs.lines_starting("[llm] Server started (pid="))
        return static_cast<pid_t>(std::stol(l.substr(std::string_view("[llm] Server started (pid=").size())));
    return 0;
}

// Gone and reaped: a zombie would still accept signal 0.
bool reaped(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

LlmConfig small_config() {
    LlmConfig c;
    c.model_name = "tiny";
    c.threads = 2;
    c.threads_batch = 4;
    c.context_size = 32768;
    c.batch_size = 1024;
    c.gpu_layers = 0;
    c.preset = "cpu-fallback";
    c.parallel_slots = 0;
    return c;
}

// A llama-server stand-in: the double of fake_model_server.py, which takes the key file as
// llama-server does; the probes of the program (no -m) end at once.
fs::path fake_llama_server(const fs::path& path) {
    return write_script(path, "[ \"$1\" = -m ] || exit 0\nexec /usr/bin/python3 " + fake_server_py().string() + " \"$@\"");
}

struct ServerProcessTest : ::testing::Test {
    test::TempDir dir{"server-process"};
    test::ScopedHome home{dir.path()};
    fs::path record_file = dir.path() / "data" / std::string(kAppIdentifier) / "llm-server.pid";
    int port = 0;
    void SetUp() override {
        test::reset_lanes();
        auto p = test::free_loopback_port();
        ASSERT_TRUE(p);
        port = *p;
    }
    ServerStartOptions options(const Clock* clock = nullptr) {
        ServerStartOptions o;
        o.port = static_cast<std::uint16_t>(port);
        o.clock = clock;
        o.poll_interval = 100ms;
        o.mlx_dev_script = std::nullopt;
        return o;
    }
};

TEST(ServerCommandLine, FixedArgumentsThenSpeculativeThenKey) {
    speculative::ResolvedSpeculativeArgs speculation{.label = "ngram:ngram-simple", .args = {"--spec-type", "ngram-simple"}};
    auto config = small_config();
    config.gpu_layers = 99;
    auto args = llama_server_args("/m/tiny.gguf", config, speculation, 8787, fs::path("/run/k/api-key"), true);
    EXPECT_EQ(args, (Args{"-m", "/m/tiny.gguf", "--port", "8787", "-ngl", "99", "-c", "32768", "-t", "2", "-tb", "4",
                          "--batch-size", "1024", "--ubatch-size", "256", "-np", "1", "--slot-prompt-similarity",
                          "0.5", "-fa", "on", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0", "--log-disable",
                          "-fit", "off", "--spec-type", "ngram-simple", "--api-key-file", "/run/k/api-key"}));
    // A server without a GPU back end gets no layer count: it would only warn about it.
    auto cpu = llama_server_args("/m/tiny.gguf", config, speculation, 8787, fs::path("/run/k/api-key"), false);
    args.erase(args.begin() + 4, args.begin() + 6);
    EXPECT_EQ(cpu, args);
    struct Case { std::uint32_t batch; std::string ubatch; };
    for (auto c : {Case{1024, "256"}, Case{512, "128"}, Case{200, "64"}}) {
        config.batch_size = c.batch;
        auto a = llama_server_args("/m", config, {}, 8787, std::nullopt, true);
        ASSERT_EQ(a.size(), 29u);
        EXPECT_EQ(a[15], c.ubatch) << c.batch;
    }
}

TEST(ServerCommandLine, MlxWithAndWithoutTheDevelopmentScript) {
    auto config = small_config();
    config.parallel_slots = 2;
    EXPECT_EQ(mlx_server_args("mlx-community/m", config, std::nullopt, 8787),
              (Args{"-m", "mlx_lm.server", "--model", "mlx-community/m", "--port", "8787", "--host", "127.0.0.1",
                    "--decode-concurrency", "2", "--prompt-concurrency", "2", "--prompt-cache-size", "4"}));
    EXPECT_EQ(mlx_server_args("m", config, fs::path("/src/helpers/mlx_server.py"), 8787),
              (Args{"/src/helpers/mlx_server.py", "--model", "m", "--port", "8787", "--host", "127.0.0.1",
                    "--decode-concurrency", "2", "--prompt-concurrency", "2", "--prompt-cache-size", "4", "--kv-bits",
                    "4"}));
    config.context_size = 16384;
    EXPECT_EQ(mlx_server_args("m", config, fs::path("/s.py"), 8787).back(), "4");   // no --kv-bits
}

TEST(ServerKinds, PathsAndModelIds) {
    EXPECT_EQ(server_kind("/opt/mlx-env/bin/python3.12"), ServerKind::Mlx);
    EXPECT_EQ(server_kind("/usr/bin/python3"), ServerKind::Mlx);
    EXPECT_EQ(server_kind("/opt/q/helpers/llama-server"), ServerKind::LlamaServer);
    struct Case { std::string_view name; std::optional<std::string> id; };
    for (const auto& c : {Case{"gemma-4-E2B-it-Q4_K_M", "mlx-community/gemma-4-e4b-it-4bit"},
                          Case{"gemma-4-e4b", "mlx-community/gemma-4-e4b-it-4bit"},
                          Case{"gemma-4-26b-a4b", "mlx-community/gemma-4-26b-a4b-it-4bit"},
                          Case{"tiny-random", std::nullopt}})
        EXPECT_EQ(gguf_to_mlx_model_id(c.name), c.id) << c.name;
}

TEST(ServerDiscovery, FirstExistingCandidateWins) {
    test::TempDir dir{"discovery"};
    auto env_server = write_script(dir / "env" / "llama-server", "exit 0");
    auto dev_server = write_script(dir / "dev" / "llama-server", "exit 0");
    auto beside = write_script(dir / "app" / "bin" / "helpers" / "llama-server", "exit 0");
    auto bundle = write_script(dir / "bundle" / "Resources" / "helpers" / "llama-server", "exit 0");
    const fs::path exe = dir / "app" / "bin" / "quorvane-listener";
    const fs::path bundle_exe = dir / "bundle" / "MacOS" / "quorvane-listener";
    struct Case { const char* name; ServerSearch search; std::optional<fs::path> want; };
    for (const auto& c : {
             Case{"environment", {env_server.string(), dev_server, exe}, env_server},
             Case{"missing_environment_path_is_ignored", {(dir / "nope").string(), dev_server, exe}, dev_server},
             Case{"beside_the_program", {std::nullopt, dir / "nope", exe}, beside},
             Case{"bundle_resources", {std::nullopt, std::nullopt, bundle_exe}, bundle},
             Case{"none", {std::nullopt, std::nullopt, dir / "x" / "y"}, std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_best_server_in(c.search), c.want);
    }
}

TEST(GpuProbe, OnlyListedDevicesCount) {
    struct Case { std::string_view text; std::size_t devices; };
    for (auto c : {Case{"Available devices:\n  (none)\n", 0},
                   Case{"ggml_vulkan: found 1\nAvailable devices:\n  Vulkan0: AMD Radeon (8176 MiB, 8000 MiB free)\n", 1},
                   Case{"Available devices:\n  CPU: AMD EPYC (64000 MiB, 60000 MiB free)\n", 0},
                   Case{"no list here\n  Vulkan0: something\n", 0}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(listed_gpu_devices(c.text).size(), c.devices);
    }
}

TEST(GpuProbe, TheBuiltServerHasNoGpuHere) {
    const auto server = test::llama_server_path();
    test::LogCapture logs(true);
    EXPECT_FALSE(llama_server_metal_available(server));
    EXPECT_TRUE(logs.contains("[llm] No GPU backend for llama.cpp helper, running on the CPU: no backend diagnostics"));
}

TEST(GpuProbe, APluginBesideTheServerIsUsedAndAListedDeviceCounts) {
    test::TempDir dir{"gpu"};
    auto server = write_script(dir / "llama-server",
                               "[ \"$1\" = --list-devices ] && printf 'Available devices:\\n  Vulkan0: GPU "
                               "(100 MiB, 90 MiB free)\\n'; echo \"$GGML_BACKEND_PATH $(pwd)\" > out.txt");
    ASSERT_TRUE(create_private_dir(dir / "ggml-backends"));
    ASSERT_TRUE(write_file_atomic(dir / "ggml-backends" / "libggml-vulkan.so", "x"));
    test::LogCapture logs(true);
    EXPECT_TRUE(llama_server_metal_available(server));
    auto plugin = dir / "ggml-backends" / "libggml-vulkan.so";
    EXPECT_TRUE(logs.contains("[llm] GGML_BACKEND_PATH=" + plugin.string()));
    // The program ran in the plug-in's folder with the variable set.
    EXPECT_EQ(read_file(dir / "ggml-backends" / "out.txt").value_or(""),
              plugin.string() + " " + (dir / "ggml-backends").string() + "\n");

    SpawnOptions plain{.argv = {"x"}};
    configure_llama_backend_env(plain, dir / "elsewhere" / "llama-server");
    EXPECT_FALSE(plain.cwd);
    EXPECT_TRUE(plain.env_set.empty());
}

// How the switch's text reads is the start-up reader's table. The user's work outside a meeting
// gets the program's own niceness; a meeting keeps its own either way.
TEST(Niceness, RecordingValueFromTheSwitchAndTheUsersOwnOutsideAMeeting) {
    struct Case { const char* nice; bool recording; bool user_waits; std::string want; };
    for (const auto& c : {Case{"10", true, false, "10"}, Case{"5", true, false, "5"}, Case{"5", false, false, "19"},
                          Case{"abc", true, false, "abc"}, Case{"10", true, true, "10"},
                          Case{"10", false, true, own_niceness()}}) {
        test::ScopedSwitches nice(&LlmSwitches::recording_nice, c.nice);
        EXPECT_EQ(server_niceness(c.recording, c.user_waits), c.want) << c.nice << " " << c.user_waits;
    }
    EXPECT_EQ(own_niceness(), std::to_string(::getpriority(PRIO_PROCESS, 0)));
}

TEST(CanarySpeed, TimingsElseUsageOverElapsed) {
    EXPECT_EQ(canary_tokens_per_second(R"({"timings":{"predicted_per_second":41.5}})", 4.0).value(), 41.5);
    EXPECT_EQ(canary_tokens_per_second(R"({"usage":{"completion_tokens":128}})", 4.0).value(), 32.0);
    EXPECT_EQ(canary_tokens_per_second(R"({"timings":{"predicted_per_second":0},"usage":{"completion_tokens":8}})",
                                       2.0)
                  .value(),
              4.0);
    for (auto bad : {R"({"choices":[]})", R"({"usage":{"completion_tokens":0}})", "[1]"})
        EXPECT_EQ(canary_tokens_per_second(bad, 4.0).error().message(),
                  "canary response carried no timings and no usage.completion_tokens")
            << bad;
    EXPECT_FALSE(canary_tokens_per_second("not json", 4.0));
}

TEST_F(ServerProcessTest, SpawnFailuresNameTheSystemError) {
    auto garbage = dir / "bin" / "llama-server";
    write_script(garbage, "");
    ASSERT_TRUE(write_file_atomic(garbage, std::string("\x7f" "ELF garbage", 12), 0700));
    struct Case { fs::path path; std::string want; };
    for (const auto& c : {Case{dir / "missing" / "llama-server", "Failed to spawn llama-server: No such file or directory"},
                          Case{garbage, "Failed to spawn llama-server: Exec format error"}}) {
        SCOPED_TRACE(c.path);
        test::LogCapture logs(true);
        // A program that cannot print its help cannot speculate either; the reason is logged.
        auto config = small_config();
        config.speculative.mode = LlmSpeculativeMode::ngram;
        auto r = LlmEngineInner::start(c.path, "/m/tiny.gguf", config, options());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_TRUE(logs.contains("[llm] Config: 2t/4tb, 32K ctx, batch 1024, CPU only, 0 parallel slots, spec off"));
        EXPECT_TRUE(logs.contains("[llm] Speculative decoding warning: requested ngram speculation but this "
                                  "llama-server's --help does not advertise --spec-type"));
        EXPECT_EQ(server_auth_header(), std::nullopt);
        EXPECT_FALSE(fs::exists(record_file));
    }
}

TEST_F(ServerProcessTest, AServerThatNeverListensTimesOutAndIsReaped) {
    auto server = write_script(dir / "bin" / "llama-server", "[ \"$1\" = -m ] || exit 0\nexec sleep 600");
    StepClock clock(10s);
    test::LogCapture logs(true);
    auto r = LlmEngineInner::start(server, "/m/tiny.gguf", small_config(), options(&clock));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "LLM server timed out after 120s");
    pid_t pid = started_pid(logs);
    EXPECT_TRUE(reaped(pid)) << pid;
    EXPECT_TRUE(logs.contains(fmt::format("[llm] Shutting down llama-server (pid={})", pid)));
    EXPECT_EQ(server_auth_header(), std::nullopt);
}

TEST_F(ServerProcessTest, AServerStillLoadingIsLoggedUntilTheLimit) {
    auto server = write_script(dir / "bin" / "llama-server",
                               "[ \"$1\" = -m ] || exit 0\nexec /usr/bin/python3 " + fake_server_py().string() + " \"$@\"");
    // 105 bytes; the 100th is the first byte of the ninth "é", so the logged part stops before it.
    test::ScopedEnv health("QV_FAKE_HEALTH", R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"},"note":"éééééééééé"})");
    test::ScopedEnv status("QV_FAKE_HEALTH_STATUS", "503");
    StepClock clock(10s, [&] { return llm_server_port_alive(static_cast<std::uint16_t>(port)); });
    test::LogCapture logs(true);
    auto r = LlmEngineInner::start(server, "/m/tiny.gguf", small_config(), options(&clock));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "LLM server timed out after 120s");
    EXPECT_TRUE(logs.contains(
        R"([llm] Still loading... health: {"error":{"code":503,"message":"Loading model","type":"unavailable_error"},"note":"éééééééé)"))
        << join(logs.lines(), "\n");
    EXPECT_TRUE(reaped(started_pid(logs)));
}

TEST_F(ServerProcessTest, AServerThatExitsFailsAtOnce) {
    auto server = write_script(dir / "bin" / "llama-server", "[ \"$1\" = -m ] || exit 0\nexit 3");
    test::LogCapture logs(true);
    auto r = LlmEngineInner::start(server, "/m/tiny.gguf", small_config(), options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "LLM server exited before it was ready (exit code 3)");
    EXPECT_TRUE(reaped(started_pid(logs)));
}

TEST_F(ServerProcessTest, AnAnswerFromAProcessThatIsNotOurChildIsNotReadiness) {
    // The program hands the port to a process of its own, which answers "ok" to everything.
    auto server = write_script(dir / "bin" / "llama-server",
                               "[ \"$1\" = -m ] || exit 0\n/usr/bin/python3 " + fake_server_py().string() +
                                   " \"$@\" &\nexec sleep 600");
    StepClock clock(10s, [&] { return llm_server_port_alive(static_cast<std::uint16_t>(port)); });
    test::LogCapture logs(true);
    auto r = LlmEngineInner::start(server, "/m/tiny.gguf", small_config(), options(&clock));
    test::wait_until([&] { return !tcp_listeners(static_cast<std::uint16_t>(port)).pids.empty(); });
    for (pid_t p : tcp_listeners(static_cast<std::uint16_t>(port)).pids) ::kill(p, SIGKILL);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "LLM server timed out after 120s");
    EXPECT_TRUE(logs.lines_starting("[llm] Server ready").empty());
}

// Another program that binds the port between our check and our server's bind: the server exits,
// and starts again on a port of the system's choice; one that loses every time gives up after its
// third start. The stand-in hands its port to a listener of its own (the other program) and exits 1,
// as llama-server does when its bind fails; the n-th start after `losses` runs the double.
TEST_F(ServerProcessTest, AServerThatLosesItsPortToAnotherProgramStartsAgainOnAnother) {
    const std::string listener = "/usr/bin/python3 -c 'import socket, sys, time\n"
                                 "s = socket.socket(); s.bind((\"127.0.0.1\", int(sys.argv[1]))); s.listen()\n"
                                 "open(sys.argv[2], \"w\").close(); time.sleep(600)'";
    for (int losses : {1, 3}) {
        SCOPED_TRACE(fmt::format("{} lost binds", losses));
        auto wanted = test::free_loopback_port();
        ASSERT_TRUE(wanted);
        port = *wanted;
        const auto count = dir / fmt::format("starts-{}", losses);
        auto server = write_script(
            dir / "bin" / "llama-server",
            fmt::format("[ \"$1\" = -m ] || exit 0\n"
                        "echo >> {0}\n"
                        "if [ $(wc -l < {0}) -le {1} ]; then\n"
                        "  while [ \"$1\" != --port ]; do shift; done\n"
                        "  {2} \"$2\" {0}.bound-$2 </dev/null >/dev/null 2>&1 &\n"
                        "  while [ ! -e {0}.bound-$2 ]; do sleep 0.05; done\n"
                        "  exit 1\n"
                        "fi\n"
                        "exec /usr/bin/python3 {3} \"$@\"",
                        count.string(), losses, listener, fake_server_py().string()));
        test::LogCapture logs(true);
        // The other program's listeners, one on each port a start lost, go when the case ends.
        struct Listeners {
            const test::LogCapture& logs;
            ~Listeners() {
                for (const auto& l : logs.lines_starting("[llm] Starting llama-server on port "))
                    for (pid_t holder : tcp_listeners(static_cast<std::uint16_t>(std::stoi(l.substr(36)))).pids)
                        ::kill(holder, SIGKILL);
            }
        } listeners{logs};
        auto r = LlmEngineInner::start(server, "/m/tiny.gguf", small_config(), options());
        std::vector<std::uint16_t> taken;
        for (const auto& l : logs.lines_starting("[llm] Port ")) {
            std::smatch m;
            static const std::regex line(
                R"(\[llm\] Port (\d+) was taken by another program \(pid \d+, python3\.\d+\) before the server could listen on it; starting on port (\d+) instead)");
            if (std::regex_match(l, m, line)) taken.push_back(static_cast<std::uint16_t>(std::stoi(m[1])));
        }
        if (losses == 1) {
            ASSERT_TRUE(r) << r.error().describe() << "\n" << join(logs.lines(), "\n");
            EXPECT_EQ(taken, std::vector<std::uint16_t>{static_cast<std::uint16_t>(port)}) << join(logs.lines(), "\n");
            EXPECT_NE(r->port(), port);
            EXPECT_TRUE(r->is_alive());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "LLM server exited before it was ready (exit code 1)");
            EXPECT_EQ(taken.size(), 2u) << join(logs.lines(), "\n");
            EXPECT_EQ(logs.lines_starting("[llm] Server started (pid=").size(), 3u);
        }
    }
}

// Whatever holds the port is not ours unless our record names it: it is left alone, and our
// server takes another port, which the engine gives its callers. While it runs, the record names
// it; once dropped, neither the line nor its key folder is left.
TEST_F(ServerProcessTest, AnotherProgramOnThePortIsLeftAloneAndOursStartsOnAnother) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    auto server = fake_llama_server(dir / "bin" / "llama-server");
    test::LogCapture logs(true);
    fs::path key_dir;
    {
        auto engine = LlmEngineInner::start(server, "/m/tiny.gguf", small_config(), options());
        ASSERT_TRUE(engine) << engine.error().message() << "\n" << join(logs.lines(), "\n");
        const auto moved = engine->port();
        EXPECT_NE(moved, port);
        EXPECT_EQ(engine->url(), fmt::format("http://127.0.0.1:{}", moved));
        EXPECT_TRUE(engine->is_alive());
        EXPECT_TRUE(logs.contains(fmt::format("[llm] port {} is used by another program (pid {}, {}); starting on port {} instead",
                                              port, ::getpid(), process_executable(::getpid())->filename().string(), moved)))
            << join(logs.lines(), "\n");
        EXPECT_TRUE(logs.contains(fmt::format("[llm] Starting llama-server on port {}...", moved)));
        EXPECT_TRUE(logs.lines_starting("[llm] Killing stale").empty());

        key_dir = server_auth_header()->parent_path();
        auto entries = ServerRecord(record_file).entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].pid, static_cast<pid_t>(engine->pid()));
        EXPECT_EQ(entries[0].ticks, process_start_ticks(static_cast<pid_t>(engine->pid())));
        EXPECT_EQ(entries[0].port, moved);
        EXPECT_EQ(entries[0].owner, ::getpid());
        EXPECT_EQ(entries[0].key_dir, key_dir);
    }
    EXPECT_FALSE(fs::exists(record_file));
    EXPECT_FALSE(fs::exists(key_dir));
    EXPECT_TRUE(llm_server_port_alive(static_cast<std::uint16_t>(port))) << "the other program's port";
    ::close(fd);
}

// The program's quit stops a start that would otherwise wait 120 s for a server that never
// listens: the child is killed and reaped, its key and its line are gone.
TEST_F(ServerProcessTest, AStopEndsAStartAndLeavesNothingBehind) {
    auto server = write_script(dir / "bin" / "llama-server", "[ \"$1\" = -m ] || exit 0\nexec sleep 600");
    std::stop_source stop;
    auto o = options();
    o.stop = stop.get_token();
    test::LogCapture logs(true);
    std::jthread stopper([&] {
        test::wait_until([&] { return started_pid(logs) != 0; }, 60s);
        stop.request_stop();
    });
    auto r = LlmEngineInner::start(server, "/m/tiny.gguf", small_config(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "LLM server start cancelled");
    const pid_t pid = started_pid(logs);
    EXPECT_TRUE(logs.contains(fmt::format("[llm] Server start cancelled (pid={})", pid)));
    EXPECT_TRUE(reaped(pid)) << pid;
    EXPECT_EQ(server_auth_header(), std::nullopt);
    EXPECT_FALSE(fs::exists(record_file));

    // A start asked for after the stop begins nothing.
    logs.clear();
    r = LlmEngineInner::start(server, "/m/tiny.gguf", small_config(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "LLM server start cancelled");
    EXPECT_TRUE(logs.lines_starting("[llm] Starting").empty());
}

// What an ended run of this data folder left: its key folder always goes; its server is stopped
// only while it is the recorded process and takes the recorded key. A line whose program and
// server still run (another program on this data folder) is not an orphan.
TEST_F(ServerProcessTest, AnEndedRunsServerIsStoppedOnlyWhenItsKeyProvesIt) {
    auto key_folder = [&](const std::string& name, const std::string& key) {
        auto d = dir / "keys" / name;
        EXPECT_TRUE(create_private_dir(d));
        EXPECT_TRUE(write_file_atomic(d / "api-key", key + "\n", 0600));
        EXPECT_TRUE(write_file_atomic(d / "auth-header", "Authorization: Bearer " + key + "\n", 0600));
        return d;
    };
    auto sleeper = [] { return *Process::spawn({.argv = {"sleep", "600"}, .stdout_mode = Stdio::Null}); };
    Process ended_owner = sleeper();
    const auto ended_owner_ticks = *process_start_ticks(ended_owner.pid());
    ended_owner.kill_and_wait();
    Process live_owner = sleeper();

    struct Case { const char* name; bool server_runs; const char* server_key; bool owner_ended; bool stopped; bool line_kept; };
    for (const auto& c : {Case{"server_ended_with_its_program", false, "k1", true, false, false},
                          Case{"takes_the_recorded_key", true, "k1", true, true, false},
                          Case{"refuses_the_recorded_key", true, "other", true, false, false},
                          Case{"its_program_still_runs", true, "k1", false, false, true},
                          // A restart in place keeps the program's pid: its old server died with the old image.
                          Case{"its_program_runs_but_its_server_ended", false, "k1", false, false, false}}) {
        SCOPED_TRACE(c.name);
        const auto key_dir = key_folder(c.name, "k1");
        const auto server_port = static_cast<std::uint16_t>(*test::free_loopback_port());
        std::optional<Process> server;
        ServerRecordEntry e{.port = server_port, .key_dir = key_dir};
        if (c.server_runs) {
            const auto server_key = key_folder(std::string(c.name) + "-server", c.server_key);
            server.emplace(*Process::spawn({.argv = {"/usr/bin/python3", fake_server_py().string(), "--port",
                                                     std::to_string(server_port), "--api-key-file",
                                                     (server_key / "api-key").string()},
                                            .stdout_mode = Stdio::Null}));
            ASSERT_TRUE(test::wait_until([&] { return llm_server_port_alive(server_port); }, 30s));
            e.pid = server->pid();
            e.ticks = *process_start_ticks(server->pid());
        } else {
            e.pid = ended_owner.pid();   // a process that has ended
            e.ticks = ended_owner_ticks;
        }
        e.owner = c.owner_ended ? ended_owner.pid() : live_owner.pid();
        e.owner_ticks = c.owner_ended ? ended_owner_ticks : *process_start_ticks(live_owner.pid());
        ServerRecord(record_file).add(e);

        test::LogCapture logs(true);
        auto freed = free_server_port(static_cast<std::uint16_t>(port));
        ASSERT_TRUE(freed);
        EXPECT_EQ(*freed, c.stopped ? 1u : 0u);
        if (server) {
            EXPECT_EQ(server->wait_for(c.stopped ? 10s : 300ms).has_value(), c.stopped);
            EXPECT_EQ(logs.contains(fmt::format("[llm] Killing stale process(es) on port {}: [{}]", server_port, e.pid)),
                      c.stopped);
        }
        if (c.server_runs && !c.stopped && c.owner_ended) {
            EXPECT_TRUE(logs.contains(fmt::format(
                "[llm] Recorded model server (pid={}) on port {} is not provably ours; leaving it alone", e.pid, server_port)));
        }
        EXPECT_EQ(fs::exists(key_dir), c.line_kept) << "the key folder of an ended run is removed";
        EXPECT_EQ(ServerRecord(record_file).entries().size(), c.line_kept ? 1u : 0u);
        if (server) server->kill_and_wait();
        ServerRecord(record_file).remove(e);
    }
}

TEST_F(ServerProcessTest, MlxServerDoubleStartsWarmsUpAndStops) {
    auto python = write_script(dir / "mlx-env" / "bin" / "python",
                               "exec /usr/bin/python3 " + fake_server_py().string() + " \"$@\"");
    test::ScopedEnv argv_file("QV_FAKE_ARGV_FILE", (dir / "argv.json").c_str());
    test::ScopedEnv posts_file("QV_FAKE_POSTS_FILE", (dir / "posts.txt").c_str());
    auto config = small_config();
    config.parallel_slots = 2;
    const std::string p = std::to_string(port);
    struct Case { std::optional<fs::path> script; Args want; };
    for (const auto& c : {
             Case{std::nullopt,
                  {"-m", "mlx_lm.server", "--model", "mlx-community/gemma-4-e4b-it-4bit", "--port", p, "--host",
                   "127.0.0.1", "--decode-concurrency", "2", "--prompt-concurrency", "2", "--prompt-cache-size", "4"}},
             Case{dir / "mlx_server.py",
                  {(dir / "mlx_server.py").string(), "--model", "mlx-community/gemma-4-e4b-it-4bit", "--port", p,
                   "--host", "127.0.0.1", "--decode-concurrency", "2", "--prompt-concurrency", "2",
                   "--prompt-cache-size", "4", "--kv-bits", "4"}}}) {
        SCOPED_TRACE(c.script ? "script" : "module");
        fs::remove(dir / "posts.txt");
        test::LogCapture logs(true);
        auto o = options();
        o.mlx_dev_script = c.script;
        pid_t pid = 0;
        {
            auto engine = LlmEngineInner::start(python, "mlx-community/gemma-4-e4b-it-4bit", config, o);
            ASSERT_TRUE(engine) << engine.error().message();
            pid = static_cast<pid_t>(engine->pid());
            EXPECT_EQ(engine->kind(), ServerKind::Mlx);
            EXPECT_TRUE(engine->is_alive());
            auto argv = nlohmann::json::parse(read_file(dir / "argv.json").value_or("null"), nullptr, false);
            EXPECT_EQ(argv, nlohmann::json(c.want));
            EXPECT_TRUE(logs.contains(fmt::format("[llm] Starting MLX server on port {}...", port)));
            EXPECT_TRUE(logs.contains(
                "[llm] Model: mlx-community/gemma-4-e4b-it-4bit, concurrency: 2, prompt_cache: 4, kv_bits: 4"));
            EXPECT_TRUE(logs.contains(fmt::format("[llm] Server ready on port {}", port)));
            // One warm-up, no throughput measurement, no key.
            auto posts = read_file(dir / "posts.txt").value_or("");
            EXPECT_EQ(posts,
                      R"({"messages":[{"role":"user","content":"ok"}],"max_tokens":1,"temperature":0.0,)"
                      R"("chat_template_kwargs":{"enable_thinking":false}})"
                      "\n");
            EXPECT_EQ(server_auth_header(), std::nullopt);
        }
        EXPECT_TRUE(reaped(pid));
        EXPECT_TRUE(logs.contains(fmt::format("[llm] Shutting down llama-server (pid={})", pid)));
    }
    EXPECT_FALSE(fs::exists(dir / "home" / ".quorvane-listener" / "llm-config.json"));
}

TEST(OwnMemory, ResidentSizeIsReadable) {
    auto rss = read_rss_mb_llm();
    ASSERT_TRUE(rss);
    EXPECT_LT(*rss, 1u << 20);
}

}  // namespace
}  // namespace qv::llm
