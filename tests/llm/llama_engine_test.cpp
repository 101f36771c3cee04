// The shared engine's chat, structured chat, streaming and completion against the real llama-server on
// the generated tiny GGUF (random weights: the text is noise, its shape is real).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/text.h"
#include "core/unicode.h"
#include "support/lane_fixture.h"
#include "llm/engine_slot.h"
#include "llm/engine_start.h"
#include "llm/llm_priority.h"
#include "llm/shared_engine.h"
#include "llm/structured_chat.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "tiny_llama.h"

namespace qv::llm {
namespace {

using nlohmann::json;

// Drives the engine and its host start-up path against a live server process and checks replies,
// events, log lines and process ids. One fixture installs a loaded server in the engine slot
// before the test body runs; the other only prepares a host, so its tests do the starting,
// crashing and reloading themselves. The sinks gather what the code under test delivers, and
// captured log lines count the starts, reloads and priority changes that return values don't show.
// INIT_IN_PROGRESS and the lanes outlive a single fixture, which is why both fixtures reset the
// lanes before anything else.
struct CountingSink final : EventSink {
    std::mutex mutex;
    std::string joined;
    int events = 0;
    void deliver(std::string_view event, std::string_view payload) override {
        // The lock keeps the counter and the text in step if deliveries come from another thread.
        // The test reads both without it, after the streaming call has returned.
        std::lock_guard lock(mutex);
        // Other events leave before the parse, so only a chat:token payload has to be JSON with a
        // string "text"; parse() and at() throw otherwise.
        if (event != "chat:token") return;
        ++events;
        joined += json::parse(payload).at("text").get<std::string>();
    }
};

struct LlamaEngineTest : ::testing::Test {
    // Declaration order matters: home is built from dir's path, and destruction runs in reverse,
    // so the engine goes first while the log capture, the home and the directory still exist.
    test::TempDir dir{"llama-engine"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs{true};
    SharedLlmEngine engine;

    void SetUp() override {
        test::reset_lanes();
        // A failed ASSERT ends SetUp and gtest then skips the test body, so no test runs against
        // an engine without a server.
        ASSERT_TRUE(test::generated_file_ready(test::tiny_gguf_model_hd32()));
        HardwareProfile two_cores;
        two_cores.perf_cores = 2;
        auto port = test::free_loopback_port();
        ASSERT_TRUE(port);
        ServerStartOptions options;
        options.port = static_cast<std::uint16_t>(*port);
        // load_static is called directly here, so the flag is raised by hand. Without this the
        // check below that it was cleared would pass even if nothing cleared it.
        INIT_IN_PROGRESS = true;
        auto loaded = SharedLlmEngine::load_static(engine.slot(), test::llama_server_path(),
                                                   test::tiny_gguf_model_hd32().string(),
                                                   LlmConfig::cpu_fallback("tiny-random-hd32", two_cores), options);
        ASSERT_TRUE(loaded) << loaded.error().describe() << "\n" << join(logs.lines(), "\n");
        EXPECT_FALSE(INIT_IN_PROGRESS) << "the flag clears once the server is installed";
    }
};

TEST_F(LlamaEngineTest, ChatStreamingAndCompletionWork) {
    ASSERT_TRUE(engine.is_ready());
    // value_or(0) turns an unknown window into a plain failure of the comparison.
    EXPECT_GE(engine.context_window().value_or(0), 1024u);

    auto text = engine.simple_chat("Answer briefly.", "Say hello.", 8, 0.0f);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(logs.lines_starting("[llm] Chat: content=").size(), 1u);

    CountingSink sink;
    auto streamed = engine.simple_chat_streaming("", "Count to five.", 16, 0.0f, &sink);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_GT(sink.events, 0);
    // The sink gets the pieces untrimmed while the returned text is trimmed, so the joined pieces
    // are trimmed before comparing: " a" and "b " join to " ab ", which must match "ab".
    EXPECT_EQ(*streamed, std::string(trim_unicode(sink.joined)));

    auto completion = engine.generate("Once upon a time", 8, 0.0f);
    // There are two layers to check: the call may fail, or succeed and hold nothing. The message
    // reads error() only in the first case, because a successful result has no error to read.
    ASSERT_TRUE(completion && *completion) << (completion ? "no server" : completion.error().message());
}

// A random model never chooses a tool by itself: the record comes back only because the
// forced call holds the reply to the schema. Bounded strings keep noise within max_tokens.
TEST_F(LlamaEngineTest, ForcedStructuredChatReturnsARecordOfTheSchema) {
    // The caps limit the free text to 24 + 2 × 12 = 48 characters, well under the 400 passed
    // below, so the JSON can close before the reply is cut off.
    const json schema = json::parse(R"({
        "type": "object",
        "properties": {
            "summary": {"type": "string", "maxLength": 24},
            "per_block": {"type": "array", "minItems": 1, "maxItems": 2, "items": {
                "type": "object",
                "properties": {"block_id": {"type": "string", "enum": ["b1", "b2"]},
                               "relevance": {"type": "number", "minimum": 0, "maximum": 1},
                               "note": {"type": "string", "maxLength": 12}},
                "required": ["block_id", "relevance", "note"]}}
        },
        "required": ["summary", "per_block"]})");
    auto r = engine.structured_chat<ChunkReadResult>("Read the chunk.", "Block b1: hello. Block b2: world.",
                                                     "read_page_chunk", "Rate each block", schema, 400, 0.0f);
    ASSERT_TRUE(r) << r.error().message();
    // Checked first because the loop below would pass without testing anything on an empty list.
    ASSERT_FALSE(r->per_block.empty());
    for (const auto& b : r->per_block) EXPECT_TRUE(b.block_id == "b1" || b.block_id == "b2") << b.block_id;
    // maxLength counts characters, not bytes. Random text can hold multi-byte characters, so
    // size() could exceed 24 on a valid reply.
    EXPECT_LE(utf8_length(r->summary), 24u);
}

// Outside a meeting the server idles at the background niceness. A request the user waits for
// runs at the program's own: lifted already while it waits behind a background request in flight,
// which then ends sooner too. A background request afterwards puts it back.
TEST_F(LlamaEngineTest, TheServerRunsAtThePriorityOfTheWorkWaitingForIt) {
    const auto pid = static_cast<pid_t>(engine.slot()->engine()->pid());
    const int own = ::getpriority(PRIO_PROCESS, 0);
    // If the test itself ran at 19, the lifted and the background niceness would be equal and the
    // checks below could not tell them apart.
    ASSERT_LT(own, 19);
    // Linux keeps niceness per thread, so every thread has to match. all_of is true for an empty
    // list, hence the explicit test: a process whose threads can't be read must not count as a
    // match.
    auto all_at = [&](int nice) {
        const auto n = test::thread_niceness(pid);
        return !n.empty() && std::ranges::all_of(n, [&](int v) { return v == nice; });
    };
    engine.adjust_priority(false);
    ASSERT_TRUE(all_at(19));
    ASSERT_TRUE(engine.simple_chat("Answer briefly.", "Say hello.", 8, 0.0f));
    EXPECT_TRUE(all_at(19)) << "background work keeps the background niceness";

    // A background reply of many tokens (random weights never end one early) in flight.
    std::atomic<bool> background_done{false};
    // background_done is set only after the call returns, so reading false later means the request
    // had not finished. A future from std::async waits in its destructor, so an ASSERT that leaves
    // early still joins the thread before the captured flag goes away.
    auto background = std::async(std::launch::async, [&] {
        auto r = engine.simple_chat("", "Tell a long story.", 3000, 0.0f);
        background_done = true;
        return r.has_value();
    });
    // Without this wait the user's request could be sent first and would have nothing to queue
    // behind.
    ASSERT_TRUE(test::wait_until([] { return llm_priority::ACTIVE_LLM_HTTP_PID.pid() != 0; }, std::chrono::seconds(30)));
    auto users = std::async(std::launch::async, [&] {
        // The turn lives until the lambda returns, so it covers both the wait and the request. It
        // is what sets this call apart from the identical background ones.
        const UserTurn turn("test");
        return engine.simple_chat("Answer briefly.", "Say hello.", 8, 0.0f).has_value();
    });
    ASSERT_TRUE(test::wait_until([&] { return all_at(own); }, std::chrono::seconds(30)));
    // Read straight after the niceness wait, and before get(), which would wait for the background
    // reply and make the flag true.
    EXPECT_FALSE(background_done.load()) << "lifted while the background request was still in flight";
    EXPECT_TRUE(background.get());
    EXPECT_TRUE(users.get());
    // The end of the user's request does not lower the server again; the next background request
    // does.
    EXPECT_TRUE(all_at(own));

    ASSERT_TRUE(engine.simple_chat("Answer briefly.", "Say hello.", 8, 0.0f));
    EXPECT_TRUE(all_at(19));
    EXPECT_EQ(logs.lines_starting(fmt::format("[llm] Adjusting llama-server (pid={}) niceness to {}", pid, own)).size(), 1u);
    // The sequence is 19 from adjust_priority(false), own for the user's turn, then 19 for the
    // last chat: two lines for 19 and one for own. Requests that find the niceness already right
    // add no line.
    EXPECT_EQ(logs.lines_starting(fmt::format("[llm] Adjusting llama-server (pid={}) niceness to 19", pid)).size(), 2u);
}

// A host whose only model is the tiny GGUF, named "tiny-E2B", with the real server on a
// free port; nothing started yet.
struct LlamaHostTest : ::testing::Test {
    test::TempDir dir{"llama-host"};
    test::ScopedHome home{dir.path()};
    LlmHost host;

    void SetUp() override {
        test::reset_lanes();
        ASSERT_TRUE(test::generated_file_ready(test::tiny_gguf_model_hd32()));
        std::filesystem::create_directories(dir / "models");
        // The model is known by the link's name, not its target's, so the tests expect "tiny-E2B"
        // although the file behind it is called something else.
        std::filesystem::create_symlink(test::tiny_gguf_model_hd32(), dir / "models" / "tiny-E2B.gguf");
        auto port = test::free_loopback_port();
        ASSERT_TRUE(port);
        host.models.models_dir = dir / "models";
        host.models.fallback_dir = std::nullopt;
        host.find_server = [] { return std::optional(test::llama_server_path()); };
        host.start_options.port = static_cast<std::uint16_t>(*port);
        // The throughput measurement is not what these tests wait for.
        ASSERT_TRUE(test::seed_llama_baseline("tiny-E2B"));
    }
};

TEST_F(LlamaHostTest, OneOwnerStartsTheServerAndACrashedServerIsRestarted) {
    // At 200 ms a round, 48 s comes to 240 rounds.
    host.wait_round = std::chrono::milliseconds(200);   // 48 s of waiting: room for a loaded machine
    test::LogCapture logs(true);

    // Either thread may become the owner, so the checks below count log lines and don't assume
    // which call did the starting.
    auto first = std::async(std::launch::async, [&] { return ensure_llm_ready(host); });
    auto second = std::async(std::launch::async, [&] { return ensure_llm_ready(host); });
    auto a = first.get(), b = second.get();
    ASSERT_TRUE(a) << a.error().message() << "\n" << join(logs.lines(), "\n");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(logs.lines_starting("[llm] Init already in progress, waiting for owner").size(), 1u);
    EXPECT_EQ(logs.lines_starting("[llm] Server started (pid=").size(), 1u) << "one owner started one server";
    EXPECT_EQ(SharedLlmEngine::loaded_model_name(), "tiny-E2B");
    EXPECT_FALSE(INIT_IN_PROGRESS);

    // Cleared so that the emptiness check covers the third call alone.
    logs.clear();
    ASSERT_TRUE(ensure_llm_ready(host));
    EXPECT_TRUE(logs.lines().empty()) << "a running server answers at once, silently";

    // Our own child, killed by its id.
    auto old_pid = static_cast<pid_t>(host.engine.slot()->engine()->pid());
    ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
    // kill() returns before the process is gone. Asking again too soon could still find the old
    // server listening and miss the restart.
    ASSERT_TRUE(test::wait_until([&] { return !llm_server_port_alive(host.start_options.port); }));
    auto again = ensure_llm_ready(host);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(logs.contains("[llm] Server crashed, restarting..."));
    EXPECT_NE(host.engine.slot()->engine()->pid(), static_cast<std::uint32_t>(old_pid));
    EXPECT_TRUE(llm_server_port_alive(host.start_options.port));
}

// Keeps the payloads as raw text in order of arrival, so the comparison covers wording, key order
// and sequence together.
struct StatusSink final : EventSink {
    std::mutex mutex;
    std::vector<std::string> statuses;
    void deliver(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex);
        if (event == "llm:status") statuses.emplace_back(payload);
    }
};

TEST_F(LlamaHostTest, EachReloadTellsLoadingThenReadyAndReplacesTheRunningServer) {
    StatusSink sink;
    // Answers the GPU question with a fixed no, so the load takes the same path on a machine that
    // has one.
    host.gpu_available = [](const std::filesystem::path&) { return false; };
    host.events = &sink;
    test::LogCapture logs(true);

    LlmConfig config;
    config.model_name = "tiny-E2B";
    auto first = load_llm_with_config(host, config);
    ASSERT_TRUE(first) << first.error().message() << "\n" << join(logs.lines(), "\n");
    auto first_pid = host.engine.slot()->engine()->pid();
    auto second = load_llm_with_config(host, config);
    ASSERT_TRUE(second) << second.error().message() << "\n" << join(logs.lines(), "\n");

    const std::vector<std::string> one_load = {R"({"status":"loading","detail":"Loading tiny-E2B..."})",
                                               R"({"status":"ready","detail":"AI ready","model_name":"tiny-E2B"})"};
    std::vector<std::string> want = one_load;
    // Two loads must give exactly four entries: loading, ready, loading, ready. An extra status
    // for the unload in between would fail the comparison.
    want.insert(want.end(), one_load.begin(), one_load.end());
    EXPECT_EQ(sink.statuses, want);
    // One line, not two: the first load finds nothing to unload.
    EXPECT_EQ(logs.lines_starting("[llm] Unloading current model before reload...").size(), 1u);
    EXPECT_NE(host.engine.slot()->engine()->pid(), first_pid);
    EXPECT_EQ(SharedLlmEngine::loaded_model_name(), "tiny-E2B");
    EXPECT_TRUE(host.engine.simple_chat("", "Say hello.", 4, 0.0f)) << "the new server answers";
    EXPECT_FALSE(INIT_IN_PROGRESS);
}

}  // namespace
}  // namespace qv::llm
