// The model lifecycle commands through the real bridge against the real llama-server on the
// generated tiny GGUF, installed as "tiny-E2B" and found through QEL_LLAMA_SERVER_PATH. This
// machine has no GPU device, so every start takes the CPU-safe configuration.
#include <signal.h>

#include <fstream>
#include <future>

#include <fmt/format.h>

#include "command_fixture.h"
#include "core/fs.h"
#include "core/port_owner.h"
#include "core/process.h"
#include "core/text.h"
#include "llm/engine_slot.h"
#include "llm/llm_priority.h"
#include "llm/llm_switches.h"
#include "llm/server_record.h"
#include "llm/tiny_llama.h"
#include "memory/fact_store.h"
#include "support/scoped_switches.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ready_event;
using test::status_event;

// The niceness of a process, field 19 of /proc/<pid>/stat.
std::optional<int> llama_niceness(pid_t pid) {
    // The file is gone once the process has been reaped, and the caller then gets nullopt instead
    // of a number.
    auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    if (!stat) return std::nullopt;
    // Views into `stat` itself: a substr() copy would die before the fields are read.
    auto fields = split_whitespace(std::string_view(*stat).substr(stat->rfind(')') + 2));
    // The process name in field 2 may itself hold spaces or parentheses, so the split starts two
    // characters after the last ')'. The first piece is then field 3, the state, which puts field
    // 19 at index 19 - 3 = 16. at() throws if the line is too short.
    return std::stoi(std::string(fields.at(16)));
}

// Points the server search at the real llama-server and installs the tiny model under the name the
// tests expect. The switch override is an optional member so that it can be set after the base
// SetUp and still last for the whole test.
struct LlamaCommandsTest : test::CommandTest {
    std::optional<test::ScopedSwitches<llm::LlmSwitches>> server_env;
    void SetUp() override {
        test::CommandTest::SetUp();
        if (HasFatalFailure()) return;
        server_env.emplace(&llm::LlmSwitches::llama_server_path, test::llama_server_path().string());
        install_model("tiny-E2B");
        // A start then skips the throughput measurement, which these tests do not check.
        ASSERT_TRUE(test::seed_llama_baseline("tiny-E2B"));
    }
    // Call it only while the slot holds an engine: the pointer is followed without a check.
    pid_t server_pid() { return static_cast<pid_t>(host().engine.slot()->engine()->pid()); }
    json status() { return call_json("get_llm_status"); }
};

TEST_F(LlamaCommandsTest, InitializeStartsOneServerAtLowPriorityAndDecaysStaleFacts) {
    memory::LocalFactStore facts(state->db);
    ASSERT_TRUE(facts.upsert("Acme", "hq", "Oslo", false, std::nullopt, std::nullopt));
    ASSERT_TRUE(facts.upsert("Acme", "ceo", "Dana Reyes", false, std::nullopt, std::nullopt));
    // Only the "hq" fact is made old, unread and half certain; "ceo" stays fresh. The start should
    // therefore report one decayed fact and leave a count of 1 out of 2.
    ASSERT_TRUE(state->db.execute("UPDATE facts SET confidence = 0.5, last_accessed = NULL, "
                                  "created_at = datetime('now', '-90 days') WHERE attribute = 'hq'"));

    // The command returns only when the start is over, so it runs on its own thread while this one
    // makes the second call.
    auto first = std::async(std::launch::async, [&] { return call("initialize_llm"); });
    // Waiting for "loading" makes sure the first call owns the start. Without it the second call
    // could get there first and be the one that loads.
    ASSERT_TRUE(test::wait_until([&] { return status()["status"] == "loading"; }, 30s));
    EXPECT_EQ(call("initialize_llm").body, "null") << "the second call does not wait";
    // Still running after the second call returned: this is what proves that call was skipped and
    // not simply made after the start had ended. If the check fails, the future's destructor still
    // waits for the thread.
    ASSERT_NE(first.wait_for(0s), std::future_status::ready) << "the start ended before the check";
    EXPECT_TRUE(logs.contains("[llm] Init already in progress, skipping duplicate call"));
    EXPECT_EQ(status()["status"], "loading");

    auto started = first.get();
    ASSERT_EQ(started.body, "null") << join(logs.lines(), "\n");
    // One "loading" and one "ready" for two calls: the skipped one announces nothing.
    EXPECT_EQ(statuses(2), (std::vector<json>{status_event("loading", "Loading AI model..."), ready_event("tiny-E2B")}));
    EXPECT_EQ(status(), (json{{"status", "ready"}, {"ready", true}, {"model_available", true}, {"model_name", "tiny-E2B"},
                              {"models_dir", models_dir.string()}}));
    EXPECT_EQ(call("is_llm_ready").body, "true");
    // 19 is the weakest priority Linux has.
    EXPECT_EQ(llama_niceness(server_pid()), 19) << "not recording";
    EXPECT_TRUE(logs.contains("[llm] Using llama.cpp backend: " + test::llama_server_path().string()));
    EXPECT_EQ(logs.lines_starting("[llm] Found model: " + (models_dir / "tiny-E2B.gguf").string() + " (").size(), 1u);
    EXPECT_TRUE(logs.contains("[llm] Local AI ready (tiny-E2B)"));
    EXPECT_TRUE(logs.contains("[memory] Decayed 1 stale facts on startup"));
    EXPECT_EQ(facts.count().value_or(-1), 1);
    // Left set, the flag would make later starts return as duplicates.
    EXPECT_FALSE(llm::INIT_IN_PROGRESS);

    // Cleared so that the check for no "[llm]" lines covers just the next call.
    logs.clear();
    EXPECT_EQ(call("initialize_llm").body, "null");
    EXPECT_TRUE(logs.lines_starting("[llm]").empty()) << "a loaded server is left as it is";

    EXPECT_EQ(call("unload_llm").body, "null");
    EXPECT_FALSE(llm::llm_server_port_alive(model_port()));
    EXPECT_TRUE(logs.contains("[llm] LLM unloaded to free memory"));
    EXPECT_EQ(status(), (json{{"status", "unloaded"}, {"ready", false}, {"model_available", true}, {"model_name", nullptr},
                              {"models_dir", models_dir.string()}}));
    // The start's two events plus the one from the unload make three.
    EXPECT_EQ(statuses(3).back(), status_event("unloaded", "AI unloaded — select a model to reload"));
}

TEST_F(LlamaCommandsTest, LoadWithoutAGpuTakesTheE2bModelOnTheCpuAndAKilledServerIsNotReady) {
    // This model is not installed, yet the call succeeds: without a GPU the request is turned into
    // the installed E2B model before it could fail.
    auto r = call("load_llm_model", R"({"modelName":"gemma-4-E4B-it"})");
    ASSERT_EQ(r.body, "null") << join(logs.lines(), "\n");
    EXPECT_TRUE(logs.contains("[llm] llama.cpp runs on the ggml CPU backend; using CPU-safe model/config fallback"));
    EXPECT_TRUE(logs.contains("[llm] Requested model gemma-4-E4B-it requires a GPU backend; loading CPU-safe fallback tiny-E2B"));
    EXPECT_TRUE(logs.contains("[llm] Loaded model: tiny-E2B"));
    EXPECT_EQ(statuses(2), (std::vector<json>{status_event("loading", "Loading tiny-E2B..."), ready_event("tiny-E2B")}));
    auto saved = read_file(dir / "home" / ".quorvane-listener" / "llm-config.json");
    ASSERT_TRUE(saved);
    auto config = json::parse(*saved);
    // The saved config names the model that was loaded, not the one the page asked for.
    EXPECT_EQ(config["model_name"], "tiny-E2B");
    EXPECT_EQ(config["preset"], "cpu-fallback");
    EXPECT_EQ(config["context_size"], 8192);
    EXPECT_EQ(config["gpu_layers"], 0);

    // Killed behind the engine's back: the slot still holds it, but it no longer answers.
    ASSERT_EQ(::kill(server_pid(), SIGKILL), 0);
    // kill() only sends the signal, so the port may answer a moment longer.
    ASSERT_TRUE(test::wait_until([&] { return !llm::llm_server_port_alive(model_port()); }));
    // The two commands differ on a dead server: is_llm_ready notices that it no longer answers,
    // while get_llm_status still reports what the slot holds.
    EXPECT_EQ(call("is_llm_ready").body, "false");
    EXPECT_EQ(status()["status"], "ready");

    // No process is left to stop, hence the 0, but the slot is emptied and the event sent all the
    // same.
    EXPECT_EQ(call("force_kill_llm").body, R"("Force killed 0 processes")");
    EXPECT_EQ(status(), (json{{"status", "unloaded"}, {"ready", false}, {"model_available", true}, {"model_name", nullptr},
                              {"models_dir", models_dir.string()}}));
    EXPECT_EQ(statuses(3).back(), status_event("unloaded", "AI force-killed. Click Reload to restart."));
}

TEST_F(LlamaCommandsTest, ForceKillStopsAStaleServerOfOurs) {
    // A server of a run that ended: recorded in this data folder, with the key it was started with.
    const auto key_dir = dir / "ended-run-key";
    ASSERT_TRUE(create_private_dir(key_dir));
    ASSERT_TRUE(write_file_atomic(key_dir / "api-key", "k-ended\n", 0600));
    ASSERT_TRUE(write_file_atomic(key_dir / "auth-header", "Authorization: Bearer k-ended\n", 0600));
    // Gives the record an owner that really existed and has ended: a short-lived process whose pid
    // and start ticks are noted.
    auto ended = Process::spawn({.argv = {"sleep", "600"}, .stdout_mode = Stdio::Null});
    ASSERT_TRUE(ended);
    // Must be read before the kill, since /proc has no entry for a process that has been reaped.
    const auto ended_ticks = *process_start_ticks(ended->pid());
    ended->kill_and_wait();
    // Started directly and not through the engine, so the slot knows nothing of it and force kill
    // can find it only from outside.
    auto stale = Process::spawn({.argv = {test::llama_server_path().string(), "-m", test::tiny_gguf_model_hd32().string(),
                                          "--port", std::to_string(model_port()), "-c", "512", "-t", "1", "--log-disable",
                                          "--api-key-file", (key_dir / "api-key").string()},
                                 .stdout_mode = Stdio::Null,
                                 .stderr_mode = Stdio::Null});
    ASSERT_TRUE(stale) << stale.error().message();
    // Loaded: before that it answers every key alike and proves nothing.
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto health = llm::llm_priority::get(fmt::format("http://127.0.0.1:{}/health", model_port()), 2);
            return health && health->find("\"ok\"") != std::string::npos;
        },
        60s));
    // The record ties the server's pid, start ticks and port to its key folder and its owner.
    // Ticks go with each pid because Linux reuses pids: the pair still tells the recorded process
    // from a later one with the same number.
    llm::ServerRecord(*app_data_dir() / "llm-server.pid")
        .add({.pid = stale->pid(),
              .ticks = *process_start_ticks(stale->pid()),
              .port = model_port(),
              .owner = ended->pid(),
              .owner_ticks = ended_ticks,
              .key_dir = key_dir});

    EXPECT_EQ(call("force_kill_llm").body, R"("Force killed 1 processes")");
    EXPECT_TRUE(stale->wait_for(10s)) << "the stale server still runs";
    EXPECT_TRUE(tcp_listeners(model_port()).empty());
    // The key folder of the ended run goes together with its server.
    EXPECT_FALSE(std::filesystem::exists(key_dir));
    EXPECT_TRUE(logs.contains(fmt::format("[llm] Force killed 1 processes on port {}", model_port())));
}

}  // namespace
}  // namespace qv::commands
