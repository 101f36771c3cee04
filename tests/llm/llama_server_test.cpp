// The lanes' transport and the context-window lookup against the real llama-server on the
// generated tiny GGUF (random weights: replies are noise, their shape is real).
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/process.h"
#include "support/lane_fixture.h"
#include "llm/context_budget.h"
#include "llm/llm_priority.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::llm {
namespace {

using namespace std::chrono_literals;
using namespace llm_priority;
using nlohmann::json;

// Launches the server directly with Process::spawn, without the engine, and sends requests through
// the llm_priority functions. SetUp returns only once /health reports ok, so each test starts with
// a loaded model and one request slot. That single slot lets the cancellation test tell when its
// own generation is running and whether the server is usable afterwards.
struct LlamaServerTest : ::testing::Test {
    test::TempDir dir{"llama-lanes"};
    std::optional<Process> server;
    std::string url;

    void SetUp() override {
        test::reset_lanes();
        ASSERT_TRUE(test::generated_file_ready(test::tiny_gguf_model()));
        auto port = test::free_loopback_port();
        ASSERT_TRUE(port) << port.error().message();
        url = fmt::format("http://127.0.0.1:{}", *port);
        auto p = Process::spawn({.argv = {test::llama_server_path().string(), "-m", test::tiny_gguf_model().string(),
                                          "--host", "127.0.0.1", "--port", std::to_string(*port), "-c", "512", "-t",
                                          "2", "-np", "1", "--no-webui", "--log-file", (dir / "server.log").string()},
                                 .stdout_mode = Stdio::Null,
                                 .stderr_mode = Stdio::Null});
        ASSERT_TRUE(p) << p.error().describe();
        server.emplace(std::move(*p));
        bool healthy = test::wait_until(
            [&] {
                // A server that has died ends the wait at once and not after 60 s. That is why
                // running() is asserted before healthy: true here can also mean the process is
                // gone, and its log then explains why.
                if (!server->running()) return true;
                auto body = get(url + "/health", 2);
                return body && json::parse(*body, nullptr, false).value("status", "") == "ok";
            },
            60s);
        ASSERT_TRUE(server->running()) << read_file(dir / "server.log").value_or("(no log)");
        ASSERT_TRUE(healthy) << "no healthy /health within 60 s";
    }
    void TearDown() override {
        // gtest runs TearDown even when SetUp failed, so the server may never have been set.
        if (server) server->kill_and_wait(2s);
        test::reset_lanes();
    }
};

TEST_F(LlamaServerTest, PropsGiveTheLiveWindowAndModel) {
    auto info = active_context_window(std::nullopt, url);
    EXPECT_EQ(info.source, "live-props");
    // Matches the -c 512 given in SetUp, so the number came from the running server and not from a
    // default.
    EXPECT_EQ(info.n_ctx, 512u);
    EXPECT_EQ(info.model_name, test::tiny_gguf_model().filename().string());
}

TEST_F(LlamaServerTest, CompletionAndPinnedChatAreAnswered) {
    auto completion = post_json(url + "/completion", R"({"prompt":"Hello","n_predict":2})", 60);
    ASSERT_TRUE(completion) << completion.error().message();
    EXPECT_TRUE(json::parse(*completion).at("content").is_string());

    auto chat = post_json(url + "/v1/chat/completions",
                          R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":2})", 60);
    ASSERT_TRUE(chat) << chat.error().message();
    auto reply = json::parse(*chat, nullptr, false);
    ASSERT_TRUE(reply.contains("choices")) << *chat;
    EXPECT_TRUE(reply["choices"][0]["message"]["content"].is_string());
}

TEST_F(LlamaServerTest, CancellingAGenerationLeavesTheServerRunning) {
    test::LogCapture logs(true);
    // ignore_eos and the huge n_predict keep the generation from ending by itself before the
    // cancel arrives.
    auto call = std::async(std::launch::async, [&] {
        return post_json(url + "/completion", R"({"prompt":"Tell a long story","n_predict":100000,"ignore_eos":true})",
                         120);
    });
    // Wait until the server is generating. The probe stays out of the request slot, which
    // would otherwise name the probe instead of the generation.
    ASSERT_TRUE(test::wait_until([&] {
        auto slots = run_curl({.args = {"-s", "--max-time", "2", url + "/slots"}});
        if (!slots || !slots->status.success()) return false;
        auto j = json::parse(slots->out, nullptr, false);
        // With -np 1 the first slot is the only one, so a busy slot can only be the generation
        // above.
        return j.is_array() && !j.empty() && j[0].value("is_processing", false);
    }, 30s));
    // Confirms there is a registered request for the cancel to act on.
    ASSERT_NE(ACTIVE_LLM_HTTP_PID.pid(), 0u);
    cancel_active_llm_http("user_stop");
    // Returns soon after the cancel; without it the call could run up to its limit of 120 s.
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HTTP POST failed: request cancelled (reason=user_stop)");
    EXPECT_TRUE(server->running());
    // With a single slot, an answer here also shows that the cancelled generation no longer holds
    // it.
    auto after = post_json(url + "/completion", R"({"prompt":"Hi","n_predict":1})", 60);
    EXPECT_TRUE(after) << "the server keeps answering after a cancelled request";
}

}  // namespace
}  // namespace qv::llm
