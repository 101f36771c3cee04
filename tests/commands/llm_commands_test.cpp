// The model lifecycle commands through the real bridge, with the model-server double standing
// in for a running server: status, start failures, unload and force kill on an empty or foreign
// port, the model choice with a GPU, and stopping a generation.
#include <unistd.h>

#include <future>

#include <fmt/format.h>

#include "command_fixture.h"
#include "core/fs.h"
#include "core/port_owner.h"
#include "core/text.h"
#include "llm/llm_priority.h"
#include "support/fake_llm_server.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::status_event;

// Puts the model-server double in the engine slot when a test calls attach_double(); a test that
// does not call it starts with no server at all. The double is a member, so it keeps listening
// until the test is over.
struct LlmCommandsTest : test::CommandTest {
    // A running server, as the engine sees it: the double on the model port.
    std::unique_ptr<test::FakeLlmServer> double_server;
    void attach_double() {
        double_server = std::make_unique<test::FakeLlmServer>();
        double_server->answer_probes();
        // Set before the attach, which takes its port from model_port(); the later checks on that
        // port then mean the double.
        host().start_options.port = static_cast<std::uint16_t>(double_server->port());
        host().engine.install(llm::LlmEngineInner::attach(model_port()));
        ASSERT_TRUE(host().engine.is_ready());   // reads the context window now, not mid-test
    }
};

// One row of the table: whether a model file is installed, and the status the page should then be
// told.
struct StatusCase {
    const char* name;
    bool model_installed;
    const char* status;
};

class StatusBeforeAnyLoad : public LlmCommandsTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusBeforeAnyLoad, SaysWhetherAModelCouldBeLoaded) {
    if (GetParam().model_installed) install_model("tiny-E2B");
    // model_name stays null even with a model installed, because it names the loaded model and not
    // an available one.
    EXPECT_EQ(call_json("get_llm_status"), (json{{"status", GetParam().status},
                                                 {"ready", false},
                                                 {"model_available", GetParam().model_installed},
                                                 {"model_name", nullptr},
                                                 {"models_dir", models_dir.string()}}));
    EXPECT_EQ(call("is_llm_ready").body, "false");
}

// The name field becomes the end of the test's name, where GoogleTest takes only letters, digits
// and underscores, with no repeats.
INSTANTIATE_TEST_SUITE_P(Llm, StatusBeforeAnyLoad,
                         ::testing::Values(StatusCase{"model_installed", true, "unloaded"},
                                           StatusCase{"nothing_installed", false, "not_downloaded"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server program that exits at once, as a broken install would.
const std::filesystem::path kExitingServer = "/bin/false";
// /bin/false ends with status 1, which is the exit code in this text.
constexpr const char* kExited = "LLM server exited before it was ready (exit code 1)";

// What the start finds and how it then fails. No server path means the search comes back empty;
// text is both the reply to the page and the message of the error event.
struct StartFailureCase {
    const char* name;
    std::optional<std::filesystem::path> server;
    bool model_installed;
    std::string text;
    const char* status_after;
};

class InitializeFailure : public LlmCommandsTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(InitializeFailure, IsAnnouncedRepliedAndReleasesTheStartForTheNextCall) {
    // A copy, since the folder is filled in below: models_dir is known only once the fixture runs,
    // long after the table was built.
    auto c = GetParam();
    // The no-model text names the folder the file goes into.
    c.text = replace_all(c.text, "<models>", models_dir.string());
    if (c.model_installed) install_model("tiny-E2B");
    host().find_server = [server = c.server] { return server; };
    host().gpu_available = [](const std::filesystem::path&) { return false; };
    // The second round shows that a failed start lets go of the flag. Had it stayed set, the call
    // would be skipped as a duplicate and answer null instead of the error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = call("initialize_llm");
        EXPECT_EQ(r.body, c.text);
        EXPECT_NE(r.status, 200);
        EXPECT_FALSE(llm::INIT_IN_PROGRESS);
    }
    const json loading = status_event("loading", "Loading AI model...");
    const json error = status_event("error", c.text);
    // Each attempt announces its own loading and error, so two attempts give four events in this
    // order.
    EXPECT_EQ(statuses(4), (std::vector<json>{loading, error, loading, error}));
    EXPECT_EQ(logs.lines_starting(fmt::format("[llm] {}", c.text)).size(), 2u);
    EXPECT_TRUE(logs.lines_starting("[llm] Init already in progress").empty()) << "the second call tried again";
    // The error is an event and not a lasting state: the status goes back to what the installed
    // files allow.
    EXPECT_EQ(call_json("get_llm_status")["status"], c.status_after);
}

// Each row breaks the start at a different point: no server found, a server but no model, and both
// found but the server quits. The last one's full text is "Failed to start AI: LLM server exited
// before it was ready (exit code 1)".
INSTANTIATE_TEST_SUITE_P(
    Llm, InitializeFailure,
    ::testing::Values(StartFailureCase{"no_server", std::nullopt, true,
                                       "No AI server found (need MLX Python env or llama-server)", "unloaded"},
                      StartFailureCase{"no_model", kExitingServer, false,
                                       "No AI model found. Place a .gguf file in <models>/", "not_downloaded"},
                      StartFailureCase{"server_exits", kExitingServer, true, fmt::format("Failed to start AI: {}", kExited),
                                       "unloaded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LlmCommandsTest, AFailedLoadIsAnnouncedAndLeavesNothingLoaded) {
    install_model("tiny-E2B");
    attach_double();
    auto free_port = test::free_loopback_port();   // the new server's, apart from the running one
    ASSERT_TRUE(free_port);
    // Moved only after the double is attached, so the engine keeps its running server while the
    // new one gets a port that nobody holds.
    host().start_options.port = static_cast<std::uint16_t>(*free_port);
    host().find_server = [] { return std::optional(kExitingServer); };
    host().gpu_available = [](const std::filesystem::path&) { return false; };
    EXPECT_EQ(call("load_llm_model", R"({"modelName":"tiny-E2B"})").body, fmt::format("Failed to load tiny-E2B: {}", kExited));
    EXPECT_EQ(statuses(2), (std::vector<json>{status_event("loading", "Loading tiny-E2B..."),
                                              status_event("error", fmt::format("Failed to load tiny-E2B: {}", kExited))}));
    // Not ready although the double still listens: a load empties the slot first, and a failed one
    // does not put the old server back.
    EXPECT_FALSE(host().engine.is_ready()) << "the running server was taken out before the load";
}

// Both start commands tell the server how many layers to offload only when it has a GPU back end;
// a CPU-only llama-server warns about the option. The stand-in records its arguments, then exits.
TEST_F(LlmCommandsTest, OnlyAServerWithAGpuBackEndIsToldToOffloadLayers) {
    install_model("tiny-E2B");
    const auto server = dir / "bin" / "llama-server";
    const auto args_file = dir / "args.txt";
    ASSERT_TRUE(create_private_dir(server.parent_path()));
    // Mode 0700 makes the script executable. Its exit status of 1 makes both commands fail, which
    // is why the loop expects an error reply each time.
    ASSERT_TRUE(write_file_atomic(server, fmt::format("#!/bin/sh\necho \"$@\" > {}\nexit 1\n", args_file.string()), 0700));
    host().find_server = [server] { return std::optional(server); };
    for (const char* command : {"initialize_llm", "load_llm_model"}) {
        for (bool gpu : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, GPU back end: {}", command, gpu));
            host().gpu_available = [gpu](const std::filesystem::path&) { return gpu; };
            // Without this, the arguments of the round before could be read as those of a start
            // that never ran the script.
            std::filesystem::remove(args_file);
            EXPECT_NE(call(command, R"({"modelName":"tiny-E2B"})").status, 200);
            auto args = read_file(args_file);
            ASSERT_TRUE(args);
            // The spaces on both sides match the option as a whole word with a value after it. It
            // must be there with a GPU and absent without one.
            EXPECT_EQ(args->find(" -ngl ") != std::string::npos, gpu) << *args;
        }
    }
}

TEST_F(LlmCommandsTest, LoadingAModelThatIsNotInstalledLeavesTheRunningServerAlone) {
    install_model("tiny-E2B");
    attach_double();
    // The double was attached and not loaded by name, so the name is set by hand; the status check
    // below needs one that could be lost.
    llm::SharedLlmEngine::set_model_name("tiny-E2B");
    host().find_server = [] { return std::optional(test::llama_server_path()); };
    // With a GPU there is no fallback to the CPU-safe model, so the missing one is really looked
    // up and reported.
    host().gpu_available = [](const std::filesystem::path&) { return true; };

    auto r = call("load_llm_model", R"({"modelName":"gemma-4-E4B-it"})");
    EXPECT_EQ(r.body, "Model not found: gemma-4-E4B-it");
    // The model is looked for before the slot is emptied, so a wrong name costs the page nothing.
    EXPECT_EQ(call("is_llm_ready").body, "true");
    EXPECT_EQ(call_json("get_llm_status")["model_name"], "tiny-E2B");
    EXPECT_EQ(call("unload_llm").body, "null") << "a later event proves none came before";
    EXPECT_EQ(statuses(1), (std::vector<json>{status_event("unloaded", "AI unloaded — select a model to reload")}));
}

TEST_F(LlmCommandsTest, UnloadWithNothingLoadedDoesNothing) {
    EXPECT_EQ(call("unload_llm").body, "null");
    EXPECT_EQ(call("force_kill_llm").body, R"("Force killed 0 processes")") << "its event follows any of unload's";
    // Just the one event from force kill, which is sent even with nothing loaded; unload stays
    // silent in that case.
    EXPECT_EQ(statuses(1), (std::vector<json>{status_event("unloaded", "AI force-killed. Click Reload to restart.")}));
    EXPECT_TRUE(logs.lines_starting("[llm] LLM unloaded").empty());
}

// The port of the server force kill takes out stays held by a listener that is not a model server
// of ours: the double, which this very process runs. Force kill must neither stop it nor count
// it, and names it.
TEST_F(LlmCommandsTest, ForceKillLeavesAForeignListenerAlone) {
    attach_double();
    // As if a start were under way: force kill has to clear the flag, or the next start would be
    // skipped as a duplicate.
    llm::INIT_IN_PROGRESS = true;

    EXPECT_EQ(call("force_kill_llm").body, R"("Force killed 0 processes")");
    EXPECT_TRUE(llm::llm_server_port_alive(model_port()));
    EXPECT_FALSE(llm::INIT_IN_PROGRESS);
    // The engine lets go of the server even though the program behind the port goes on running.
    EXPECT_FALSE(host().engine.is_ready());
    EXPECT_TRUE(logs.contains("[llm] Force kill requested"));
    // The double listens inside the test program, so the owner named in the log is this process's
    // own pid and executable.
    EXPECT_TRUE(logs.contains(fmt::format("[llm] port {} is used by another program (pid {}, {}); leaving it alone",
                                          model_port(), ::getpid(), process_executable(::getpid())->filename().string())))
        << join(logs.lines(), "\n");
    EXPECT_TRUE(logs.contains(fmt::format("[llm] Force killed 0 processes on port {}", model_port())));
    EXPECT_EQ(statuses(1), (std::vector<json>{status_event("unloaded", "AI force-killed. Click Reload to restart.")}));
    EXPECT_EQ(call_json("get_llm_status")["model_name"], nullptr);
}

TEST_F(LlmCommandsTest, StopWithNothingRunningStillHoldsBackgroundWorkForTenSeconds) {
    ManualClock clock;
    llm::llm_priority::set_clock(&clock);
    // The counter is shared by the whole process and may not start at zero, so the test compares
    // with the value before the call.
    const auto epoch = llm::llm_priority::INTERACTIVE_PRIORITY_EPOCH.load();
    EXPECT_EQ(call("stop_generation").body, "null");
    EXPECT_EQ(llm::llm_priority::INTERACTIVE_PRIORITY_EPOCH.load(), epoch + 1);
    // Exact equality works because the manual clock stands still between the call and this line.
    EXPECT_EQ(llm::llm_priority::USER_PRIORITY_UNTIL_MS.load(), llm::llm_priority::now_ms() + 10000);
    // One millisecond before the end the work is still held; at exactly 10000 ms it is free, so
    // the end itself is no longer part of the hold.
    clock.advance(9999ms);
    EXPECT_TRUE(llm::llm_priority::background_blocked());
    clock.advance(1ms);
    EXPECT_FALSE(llm::llm_priority::background_blocked());
    // With no request running there is nothing to cancel, and no cancel line is logged.
    EXPECT_TRUE(logs.lines_starting("[llm] Cancelling generation").empty());
}

// Counts deliveries and ignores what they carry. The count is atomic because the streaming thread
// raises it while the test thread polls it.
struct TokenCount final : EventSink {
    std::atomic<int> n{0};
    void deliver(std::string_view, std::string_view) override { ++n; }
};

TEST_F(LlmCommandsTest, StopEndsAStreamedReplyMidway) {
    attach_double();
    // After the two pieces the double keeps the connection open, so the reply cannot end by itself
    // and only the stop can end it.
    double_server->push({.content_type = "text/event-stream",
                         .chunks = {test::sse_delta("Hel"), test::sse_delta("lo")},
                         .hold_open = true});
    // Declared before the future, so it is destroyed after it: the future's destructor waits for
    // the thread that still writes to the sink.
    TokenCount tokens;
    auto stream = std::async(std::launch::async, [&] {
        return host().engine.simple_chat_streaming("", "Say hello.", 64, 0.0f, &tokens);
    });
    // Both pieces have arrived, so the stop surely comes midway and the text kept is known.
    ASSERT_TRUE(test::wait_until([&] { return tokens.n == 2; }));
    // Noted while the transfer runs, to compare with the pid in the log line; 0 would mean that no
    // request is active.
    const auto curl = llm::llm_priority::ACTIVE_LLM_HTTP_PID.pid();
    ASSERT_NE(curl, 0u);

    EXPECT_EQ(call("stop_generation").body, "null");
    ASSERT_EQ(stream.wait_for(5s), std::future_status::ready) << "the stream did not end";
    auto text = stream.get();
    // A stopped stream counts as a result and not as an error: it gives the text received so far,
    // "Hel" + "lo".
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "Hello");
    EXPECT_TRUE(logs.contains(fmt::format("[llm] Cancelling generation (curl pid={})", curl)));
    EXPECT_TRUE(llm::llm_priority::background_blocked());
}

}  // namespace
}  // namespace qv::commands
