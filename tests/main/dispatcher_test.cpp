// The dispatcher behind the real bridge over loopback: routing, argument checks, window checks
// and concurrency, as the page meets them.
#include "main/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::main {
namespace {

using commands::Args;
using commands::Json;

// Fixture that puts a dispatcher behind a real bridge. Bodies are set on the dispatcher, call()
// sends a command over HTTP with one window's token, and the test reads the reply. Member order
// matters: members are destroyed in reverse, so the shell, which holds a pointer to the
// dispatcher, goes first, then the dispatcher, then the runtime it refers to.
struct DispatcherTest : ::testing::Test {
    Runtime runtime{Runtime::Options{.task_threads = 1, .blocking_threads = 4}};
    Dispatcher dispatcher{runtime};
    std::unique_ptr<shell::Shell> shell;
    // Atomic because the test thread reads it while bodies may run on a thread of the runtime. One
    // counter is shared by every body that echo() sets.
    std::atomic<int> ran{0};

    void SetUp() override {
        auto started = shell::Shell::start({.headless = true, .ipc = &dispatcher, .print_line = [](const std::string&) {}});
        ASSERT_TRUE(started) << started.error().describe();
        shell = std::move(*started);
        // token() looks up the address of an open window, so each window a test calls from has to
        // be opened before the first call.
        for (const char* label : {"main", "floating-transcript", "hud-bar", "hud-cards", "hud-ctx"}) {
            ASSERT_TRUE(shell->open_window({.label = label, .title = label}));
        }
    }
    std::string token(const std::string& label) { return test::token_of(*shell->bridge().window_address(label)); }
    // Blocks until the reply is in. Each call makes its own client, so two threads can call at
    // once without sharing one. The window is told to the bridge only through its token, not by
    // its label.
    test::HttpReply call(const std::string& command, const std::string& args, const std::string& window = "main") {
        test::BridgeClient client(shell->bridge().port());
        return client.call(command, args, token(window));
    }
    // A body that counts its runs and answers its arguments back.
    void echo(const char* name) {
        ASSERT_TRUE(dispatcher.set_body(name, [this](const Args& a) -> Result<Json> {
            ++ran;
            // The object comes back with its keys in alphabetical order, whatever order they were
            // sent in: {"offset":0,"limit":20} is answered as {"limit":20,"offset":0}. Expected
            // bodies must be written that way.
            return a.object();
        }));
    }
};

struct RouteCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char* name;
    const char* command;
    const char* args;
    // 200 also means that the body must have run exactly once; with any other status it must not
    // have run at all.
    int status;
    const char* body;
};

// GoogleTest builds a new fixture for each case, so the run count starts at 0 and no body is
// carried over from the case before.
class Routing : public DispatcherTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routing, AnswersOrRefusesBeforeTheBodyRuns) {
    const auto& c = GetParam();
    // Every case gets the same eight bodies. get_sessions is left out on purpose of the list: the
    // not_built_yet case needs a command that is known but has no body, which answers 500, where
    // an unknown name answers 404.
    echo("get_session_info");
    echo("meeting_tick");
    echo("set_mic_muted");
    echo("stage_prep_chat_files");
    echo("process_prep_document_bytes");
    echo("get_transcript_segments");
    echo("answer_user_question");
    echo("get_older_activity");
    auto r = call(c.command, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(ran.load(), c.status == 200 ? 1 : 0);
}

// The edges lie one step past what is allowed: 256 is the first value that does not fit a byte,
// and 4294967296 is 2^32, which would turn into 0 if it were cut to 32 bits instead of refused.
// Null counts as a missing key for a required string, but passes for an optional key and for one
// that takes any JSON. Names are matched exactly, and the 404 repeats the name as sent, hence the
// two blanks after the one with a trailing blank.
INSTANTIATE_TEST_SUITE_P(
    Main, Routing,
    ::testing::Values(
        RouteCase{"unknown", "no_such_command", "{}", 404, "Command no_such_command not found"},
        RouteCase{"case_differs", "Get_Session_Info", R"({"sessionId":"s"})", 404,
                  "Command Get_Session_Info not found"},
        RouteCase{"trailing_blank", "get_session_info ", R"({"sessionId":"s"})", 404,
                  "Command get_session_info  not found"},
        RouteCase{"not_built_yet", "get_sessions", "{}", 500, "Command not implemented yet: get_sessions"},
        RouteCase{"ok", "get_session_info", R"({"sessionId":"s1"})", 200, R"({"sessionId":"s1"})"},
        RouteCase{"missing_key", "get_session_info", "{}", 400,
                  "Invalid arguments for command get_session_info: missing required key sessionId"},
        RouteCase{"snake_case_key", "get_session_info", R"({"session_id":"s1"})", 400,
                  "Invalid arguments for command get_session_info: missing required key sessionId"},
        RouteCase{"null_required", "get_session_info", R"({"sessionId":null})", 400,
                  "Invalid arguments for command get_session_info: missing required key sessionId"},
        RouteCase{"number_for_string", "get_session_info", R"({"sessionId":5})", 400,
                  "Invalid arguments for command get_session_info: key sessionId must be a string"},
        RouteCase{"string_for_bool", "set_mic_muted", R"({"muted":"yes"})", 400,
                  "Invalid arguments for command set_mic_muted: key muted must be a boolean"},
        RouteCase{"too_big_for_i32", "meeting_tick", R"({"sessionId":"s","lastProcessedSeq":4294967296})", 400,
                  "Invalid arguments for command meeting_tick: key lastProcessedSeq must be a 32-bit integer"},
        RouteCase{"fraction_for_int", "meeting_tick", R"({"sessionId":"s","lastProcessedSeq":1.5})", 400,
                  "Invalid arguments for command meeting_tick: key lastProcessedSeq must be a 32-bit integer"},
        RouteCase{"list_of_numbers", "stage_prep_chat_files", R"({"prepId":"p","filePaths":[1]})", 400,
                  "Invalid arguments for command stage_prep_chat_files: key filePaths must be an array of strings"},
        RouteCase{"byte_out_of_range", "process_prep_document_bytes",
                  R"({"prepId":"p","filename":"a.txt","bytes":[1,256]})", 400,
                  "Invalid arguments for command process_prep_document_bytes: key bytes must be an array of byte "
                  "values"},
        RouteCase{"negative_offset", "get_older_activity", R"({"offset":-1,"limit":20})", 400,
                  "Invalid arguments for command get_older_activity: key offset must be a non-negative integer"},
        RouteCase{"zero_offset", "get_older_activity", R"({"offset":0,"limit":20})", 200,
                  R"({"limit":20,"offset":0})"},
        RouteCase{"optional_null", "get_transcript_segments", R"({"sessionId":"s","afterRowId":null})", 200,
                  R"({"afterRowId":null,"sessionId":"s"})"},
        RouteCase{"any_json_null", "answer_user_question", R"({"id":"q","answer":null})", 200,
                  R"({"answer":null,"id":"q"})"},
        RouteCase{"not_an_object", "get_session_info", "[1]", 400,
                  "Invalid arguments for command get_session_info: the arguments must be a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, FailingBodyAnswersItsOwnText) {
    ASSERT_TRUE(dispatcher.set_body("delete_ground_truth_label", [](const Args&) -> Result<Json> {
        // A plain fail() gives status 500, and its text reaches the page unchanged, unlike the
        // text of an exception.
        return fail("Failed to delete label: no such row");
    }));
    auto r = call("delete_ground_truth_label", R"({"id":7})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Failed to delete label: no such row");
}

// What an exception says is for the log: the page gets a plain failure, never the text of
// whatever threw (a path, a query, a value).
TEST_F(DispatcherTest, AThrowingBodyAnswersAPlainFailureAndLogsTheDetail) {
    ASSERT_TRUE(dispatcher.set_body("get_fact_count", [](const Args&) -> Result<Json> {
        throw std::runtime_error("boom at /home/dana/.ssh/id_ed25519");
    }));
    test::LogCapture logs(true);
    auto r = call("get_fact_count", "{}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Command get_fact_count failed unexpectedly; the details are in the log.");
    // Comparing the whole list also proves that the detail is logged once. The log is read as soon
    // as the reply is back, so the line has to be written before the answer goes out.
    EXPECT_EQ(logs.lines_starting("[dispatcher]"),
              std::vector<std::string>{"[dispatcher] get_fact_count threw: boom at /home/dana/.ssh/id_ed25519"});
}

TEST_F(DispatcherTest, UnknownNameForSetBodyIsRefused) {
    // set_body fills in commands the dispatcher already knows; it cannot add a new one, and says
    // so by its result.
    EXPECT_FALSE(dispatcher.set_body("refresh_note_qel_work", [](const Args&) -> Result<Json> {
        return Json();
    }));
}

TEST_F(DispatcherTest, TwoCallsOfOneCommandRunSideBySide) {
    // Each call waits until the other is inside too: only concurrent tasks get past the barrier.
    std::barrier both(2);
    ASSERT_TRUE(dispatcher.set_body("get_transcript_segments", [&](const Args& a) -> Result<Json> {
        both.arrive_and_wait();
        return Json(a.text("sessionId"));
    }));
    // call() blocks until its reply, so each needs a thread of its own; made one after the other,
    // the first would wait at the barrier for good.
    auto first = std::async(std::launch::async, [&] { return call("get_transcript_segments", R"({"sessionId":"a"})"); });
    auto second = std::async(std::launch::async, [&] { return call("get_transcript_segments", R"({"sessionId":"b"})"); });
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Each caller must get the answer to its own arguments. The quotes are there because the body
    // returns a JSON string.
    EXPECT_EQ(first.get().body, "\"a\"");
    EXPECT_EQ(second.get().body, "\"b\"");
}

struct WindowCase {
    const char* command;
    const char* args;
};

class MainWindowOnly : public DispatcherTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(MainWindowOnly, RefusesEveryOtherWindowByItsToken) {
    const auto& c = GetParam();
    std::vector<std::string> callers;
    std::mutex m;
    // Records the window the dispatcher reports to the body, which it must have worked out from
    // the token.
    ASSERT_TRUE(dispatcher.set_body(c.command, [&](const Args& a) -> Result<Json> {
        std::lock_guard lock(m);
        callers.emplace_back(a.window());
        return Json();
    }));
    for (const char* window : {"floating-transcript", "hud-bar", "hud-cards", "hud-ctx"}) {
        SCOPED_TRACE(window);
        auto r = call(c.command, c.args, window);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "This Qel security command is only available to the main app window.");
    }
    auto r = call(c.command, c.args, "main");
    EXPECT_EQ(r.status, 200);
    // The four refused calls used the same arguments as this one, so only the window can have made
    // the difference. A single entry shows that none of them reached the body.
    EXPECT_EQ(callers, std::vector<std::string>{"main"});
}

// Tests are named after the command, so a command can be listed only once.
INSTANTIATE_TEST_SUITE_P(Main, MainWindowOnly,
                         ::testing::Values(WindowCase{"store_auth_token", R"({"token":"t"})"},
                                           WindowCase{"get_auth_token", "{}"}, WindowCase{"clear_auth_token", "{}"},
                                           WindowCase{"activate_local_account", R"({"email":"a@b.c"})"},
                                           WindowCase{"store_account_identity", R"({"mode":"personal","email":"a@b.c"})"},
                                           WindowCase{"get_account_identity", "{}"},
                                           WindowCase{"clear_account_identity", "{}"},
                                           WindowCase{"install_update_on_relaunch", R"({"token":"t"})"}),
                         [](const auto& info) { return std::string(info.param.command); });

TEST_F(DispatcherTest, OtherCommandsServeEveryWindow) {
    echo("get_background_sync_status");
    ASSERT_TRUE(shell->open_window({.label = "settings", .title = "Settings"}));
    for (const char* window : {"main", "hud-ctx", "settings"}) {
        EXPECT_EQ(call("get_background_sync_status", "{}", window).status, 200) << window;
    }
}

// Without HTTP: the synchronous commands answer before dispatch() returns; the others return
// at once and answer from their task.
TEST(DispatcherThreads, SynchronousCommandsAnswerOnTheDeliveringThread) {
    Runtime runtime{Runtime::Options{.task_threads = 1, .blocking_threads = 2}};
    Dispatcher dispatcher{runtime};
    // Holds the get_sessions body inside its run, so the test can look at the time between
    // dispatch() returning and the answer.
    std::latch release(1);
    std::atomic<std::thread::id> body_thread;
    auto body = [&](const Args&) -> Result<Json> {
        body_thread = std::this_thread::get_id();
        return Json();
    };
    ASSERT_TRUE(dispatcher.set_body("pick_file", body));
    ASSERT_TRUE(dispatcher.set_body("get_sessions", [&](const Args&) -> Result<Json> {
        release.wait();
        return Json::array();
    }));

    bool answered = false;
    // The flag can be a plain bool: the callback has to run on this thread, before dispatch()
    // returns.
    EXPECT_TRUE(dispatcher.dispatch({"pick_file", "{}", "main"}, [&](Result<std::string> r) { answered = r.has_value(); }));
    EXPECT_TRUE(answered);
    EXPECT_EQ(body_thread.load(), std::this_thread::get_id());

    std::promise<std::string> answer;
    // If this body ran on the calling thread, dispatch() would never return, because the latch is
    // only released further down.
    EXPECT_TRUE(dispatcher.dispatch({"get_sessions", "{}", "main"}, [&](Result<std::string> r) { answer.set_value(*r); }));
    auto fut = answer.get_future();
    // No answer may come while the body is still held; the wait has to time out before the latch
    // is released.
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.count_down();
    EXPECT_EQ(fut.get(), "[]");

    // An unknown name is told by the return value alone, and the callback must not be called as
    // well. Case counts here too.
    EXPECT_FALSE(dispatcher.dispatch({"Pick_File", "{}", "main"}, [](Result<std::string>) { ADD_FAILURE(); }));
}

}  // namespace
}  // namespace qv::main
