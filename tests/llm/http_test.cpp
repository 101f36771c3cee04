/*
 * Runs the HTTP calls to the model server against a scripted local one that gives its replies in
 * order and records what it received. Each call runs curl as a child process, whose pid stands in
 * ACTIVE_LLM_HTTP_PID while the request is in flight; tests use it to inspect or cancel the call
 * from another thread. Priority lanes can refuse a call before curl starts. Lane state is shared
 * by the whole process, so HttpTest resets it around each test, while the CurlRequest tests work
 * with slots of their own.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/lane_fixture.h"
#include "llm/curl_request.h"
#include "llm/llm_priority.h"
#include "llm/server_probe.h"
#include "support/fake_llm_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace qv::llm {
namespace {

using namespace std::chrono_literals;
using namespace llm_priority;

// The reset runs on both sides: before, against what other tests in this binary left, and after,
// because a test here sets recording and lag flags and does not put them back itself.
struct HttpTest : ::testing::Test {
    void SetUp() override { test::reset_lanes(); }
    void TearDown() override { test::reset_lanes(); }
};

// The arguments in this file are separated by NUL bytes, so it is read raw and whole. A process
// that is gone gives an empty string.
std::string proc_cmdline(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(HttpTest, GetAndPostReturnTheBodyWhateverTheStatus) {
    test::FakeLlmServer srv({{.body = R"({"status":"ok"})"},
                             {.status = 500, .body = R"({"error":{"code":500,"message":"busy"}})"},
                             {.body = test::chat_reply("Hi")}});
    auto health = get(srv.url() + "/health", 5);
    ASSERT_TRUE(health) << health.error().message();
    EXPECT_EQ(*health, R"({"status":"ok"})");
    // A reply with status 500 is a success at this level. A caller has to look into the body to
    // learn that the server refused.
    auto error_reply = get(srv.url() + "/props", 5);
    ASSERT_TRUE(error_reply) << "the HTTP status is not examined";
    EXPECT_EQ(*error_reply, R"({"error":{"code":500,"message":"busy"}})");
    auto chat = post_json(srv.url() + "/v1/chat/completions", R"({"prompt":"x"})", 5);
    ASSERT_TRUE(chat) << chat.error().message();
    EXPECT_EQ(*chat, test::chat_reply("Hi"));

    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/health");
    EXPECT_EQ(reqs[2].method, "POST");
    EXPECT_EQ(reqs[2].path, "/v1/chat/completions");
    EXPECT_EQ(reqs[2].headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(ACTIVE_LLM_HTTP_PID.pid(), 0u) << "finished requests leave the slot empty";
}

// `sent` is compared byte for byte with what the server received, so spacing and key order count.
struct PinCase {
    const char* name;
    std::string body;
    std::string sent;
};

// HttpTest already is a ::testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class ThinkingPin : public HttpTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(ThinkingPin, OnlyChatBodiesWithoutTheKeyAreChanged) {
    test::FakeLlmServer srv({{.body = "{}"}});
    ASSERT_TRUE(post_json(srv.url() + "/v1/chat/completions", GetParam().body, 5));
    ASSERT_EQ(srv.request_count(), 1u);
    EXPECT_EQ(srv.requests()[0].body, GetParam().sent);
}

// A JSON object with messages but no chat_template_kwargs is parsed and written anew, which sorts
// its keys and drops the spaces. Everything else goes out as the original text: a pin already
// there keeps its value, even true, and messages inside an array do not make a chat body.
INSTANTIATE_TEST_SUITE_P(
    Http, ThinkingPin,
    ::testing::Values(
        PinCase{"chat_gains_the_pin_keys_sorted",
                R"({"temperature": 0.2, "messages": [{"role": "user", "content": "hi"}]})",
                R"({"chat_template_kwargs":{"enable_thinking":false},"messages":[{"content":"hi","role":"user"}],"temperature":0.2})"},
        PinCase{"pin_already_present_byte_for_byte",
                R"({"messages": [], "chat_template_kwargs": {"enable_thinking": true}})",
                R"({"messages": [], "chat_template_kwargs": {"enable_thinking": true}})"},
        PinCase{"completion_body_unchanged", R"({"prompt": "hi", "n_predict": 4})",
                R"({"prompt": "hi", "n_predict": 4})"},
        PinCase{"not_json_unchanged", "messages: not json", "messages: not json"},
        PinCase{"array_unchanged", R"([{"messages": []}])", R"([{"messages": []}])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpTest, LongBodyTravelsOnStandardInputNotTheCommandLine) {
    // Larger than Linux's 128 KiB limit on one argument, with a marker to look for in argv.
    std::string prompt = "secret-marker " + std::string(300 * 1024, 'x');
    std::string body = nlohmann::json{{"prompt", prompt}}.dump();
    // The delay keeps curl alive long enough for its command line to be read.
    test::FakeLlmServer srv({{.body = "{}", .delay = 2s}});
    auto call = std::async(std::launch::async, [&] { return post_json(srv.url() + "/completion", body, 10); });
    // Once the server has counted the request, the child surely is curl with its final arguments,
    // not a process still being started.
    ASSERT_TRUE(test::wait_until([&] { return srv.request_count() == 1; }));
    std::uint32_t pid = ACTIVE_LLM_HTTP_PID.pid();
    ASSERT_NE(pid, 0u);
    std::string cmdline = proc_cmdline(pid);
    // Finding the option proves that the command line was really read; on an empty string the
    // check for the missing marker would pass as well.
    EXPECT_NE(cmdline.find("--data-binary"), std::string::npos);
    EXPECT_EQ(cmdline.find("secret-marker"), std::string::npos) << "the prompt must not be visible in ps";
    EXPECT_TRUE(call.get());
    EXPECT_EQ(srv.requests()[0].body, body);
}

TEST_F(HttpTest, CancelEndsTheWaitingCallWithTheTransportError) {
    // The server waits 10 s and the call allows 30, so an end within 200 ms can come from nothing
    // but the cancel.
    test::FakeLlmServer srv({{.body = "{}", .delay = 10s}});
    test::LogCapture logs(true);
    auto call = std::async(std::launch::async, [&] { return post_json(srv.url() + "/completion", "{}", 30); });
    // The pid and the server's count are set by different threads, so both are awaited before the
    // cancel.
    ASSERT_TRUE(test::wait_until([&] { return srv.request_count() == 1 && ACTIVE_LLM_HTTP_PID.pid() != 0; }));
    // Kept now because the slot is empty after the cancel, and the log line has to name this pid.
    std::uint32_t pid = ACTIVE_LLM_HTTP_PID.pid();
    auto start = std::chrono::steady_clock::now();
    cancel_active_llm_http("transcription_pressure");
    auto r = call.get();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    // A cancelled call has its own text in place of curl's error, so a caller can tell it from a
    // failed connection.
    EXPECT_EQ(r.error().message(), "HTTP POST failed: request cancelled because transcription is behind");
    EXPECT_LT(took, 200ms);
    EXPECT_EQ(ACTIVE_LLM_HTTP_PID.pid(), 0u);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{fmt::format(
                                "[llm-priority] cancelling active LLM request pid={} reason=transcription_pressure", pid)});

    logs.clear();
    cancel_active_llm_http("again");
    EXPECT_TRUE(logs.lines().empty()) << "nothing in flight: no line, no process";
}

TEST_F(HttpTest, TransportFailuresNameTheVerb) {
    // Curl's exit code 28 is a timeout, here 1 s against a reply after 5 s; code 7 below is a
    // connection that could not be made.
    test::FakeLlmServer slow({{.body = "{}", .delay = 5s}});
    auto timed_out = get(slow.url() + "/props", 1);
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().message().starts_with("HTTP GET failed: curl: (28) ")) << timed_out.error().message();

    auto refused = post_json("http://127.0.0.1:1/completion", "{}", 2);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("HTTP POST failed: curl: (7) ")) << refused.error().message();

    test::TempDir empty("no-curl");
    // With PATH pointing at an empty directory curl cannot be found. The setting holds until the
    // end of the test, so the calls that need a real curl have to come before it.
    test::ScopedEnv path("PATH", empty.path().c_str());
    auto no_curl = get("http://127.0.0.1:1/props", 1);
    ASSERT_FALSE(no_curl);
    EXPECT_EQ(no_curl.error().message(), "HTTP GET spawn failed: No such file or directory");
    auto no_curl_post = post_json("http://127.0.0.1:1/completion", "{}", 1);
    ASSERT_FALSE(no_curl_post);
    EXPECT_EQ(no_curl_post.error().message(), "HTTP POST spawn failed: No such file or directory");
}

TEST_F(HttpTest, ProbeSendsTheServerKeyAndReportsTransportFailures) {
    test::FakeLlmServer srv({{.status = 401, .body = R"({"error":"no"})"}, {.body = R"({"data":[{"id":"m"}]})"}});
    // Sent before any header file is set, so this request is the one expected without
    // Authorization. The 401 still yields its body.
    EXPECT_EQ(probe_get(srv.url() + "/v1/models", 2).value_or("?"), R"({"error":"no"})") << "any status";

    test::TempDir dir("probe-auth");
    auto header = dir.path() / "auth-header";
    // The temporary stream closes at the end of the statement, so the header is on disk before the
    // probe needs it.
    std::ofstream(header) << "Authorization: Bearer k1\n";
    set_server_auth_header(header);
    auto models = probe_get(srv.url() + "/v1/models", 2);
    // The header file is a process-wide setting. It is withdrawn before the first ASSERT, which
    // could leave the test early and pass the setting on to later tests.
    set_server_auth_header(std::nullopt);
    ASSERT_TRUE(models) << models.error().message();
    auto requests = srv.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.count("Authorization"), 0u);
    auto auth = requests[1].headers.find("Authorization");
    ASSERT_NE(auth, requests[1].headers.end());
    EXPECT_EQ(auth->second, "Bearer k1");

    auto port = test::free_loopback_port();
    ASSERT_TRUE(port);
    test::FakeLlmServer slow({{.body = "{}", .delay = 5s}});
    // A port with no listener, a server slower than the limit, a URL without a scheme and one
    // without a path: all have to end in the same kind of error.
    for (const auto& url : {fmt::format("http://127.0.0.1:{}/health", *port), slow.url() + "/health",
                            std::string("127.0.0.1/health"), std::string("http://127.0.0.1:1")}) {
        SCOPED_TRACE(url);
        auto r = probe_get(url, 1);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("HTTP GET failed: ")) << r.error().message();
    }
}

TEST_F(HttpTest, BlockedLaneRefusesWithoutStartingAProcess) {
    test::FakeLlmServer srv({{.body = "{}"}, {.body = "{}"}});
    test::LogCapture logs(true);
    // The lane is held as long as `user` lives, and it belongs to this thread. The background call
    // therefore runs on a thread of its own, which has entered no lane.
    auto user = enter_lane(LlmLane::User, "chat_general");
    auto background = std::async(std::launch::async, [&] { return post_json(srv.url() + "/completion", "{}", 5); }).get();
    ASSERT_FALSE(background);
    EXPECT_EQ(background.error().message(), "LLM request preempted by higher-priority work (user_priority_active)");
    // No request arrived, so the refusal came before any traffic and not from a call cut off
    // midway.
    EXPECT_EQ(srv.request_count(), 0u);

    auto own = post_json(srv.url() + "/completion", "{}", 5);
    EXPECT_TRUE(own) << "the User lane is never refused";
    EXPECT_EQ(srv.request_count(), 1u);
}

TEST_F(HttpTest, NotesRefusedByCriticalLagCarriesTheBackgroundReason) {
    test::FakeLlmServer srv;
    RECORDING_ACTIVE = true;
    // The lag counts as critical until this moment; a minute ahead is far more than the test
    // takes.
    TRANSCRIPTION_CRITICAL_UNTIL_MS = now_ms() + 60'000;
    test::LogCapture logs(true);
    auto notes = enter_lane(LlmLane::Notes, "live_notes");
    auto r = post_json(srv.url() + "/completion", "{}", 5);
    ASSERT_FALSE(r);
    // The bracketed reason is "none" although the call is refused, so the text does not tell a
    // caller that lag was the cause.
    EXPECT_EQ(r.error().message(), "LLM request preempted by higher-priority work (none)");
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST(CurlRequest, StreamedOutputArrivesInPiecesAndACutStreamFails) {
    test::FakeLlmServer srv({{.content_type = "text/event-stream",
                              .chunks = {test::sse_delta("He"), test::sse_delta("llo"), "data: [DONE]\n\n"}},
                             {.content_type = "text/event-stream",
                              .chunks = {test::sse_delta("He"), test::sse_delta("llo")},
                              .cut_after = 1}});
    // The order matches the scripted replies: the first request gets the whole stream, the second
    // the one broken off after a single piece.
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut" : "whole");
        RequestSlot slot;
        std::string streamed;
        // With on_stdout set, the output goes to the callback and r->out stays empty. The pieces
        // are joined before they are compared, since their boundaries may differ from the
        // server's.
        auto r = run_curl({.args = {"-s", "--no-buffer", "--max-time", "5", srv.url() + "/v1/chat/completions"},
                           .slots = {&slot},
                           .capture_stderr = false,
                           .on_stdout = [&](std::string_view chunk) { streamed += chunk; }});
        // A result means that curl ran, even for the cut stream; whether the transfer was complete
        // is told by its exit status.
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->out.empty());
        EXPECT_EQ(slot.pid(), 0u);
        if (cut) {
            // What came before the break has already been handed over, so streamed text counts as
            // partial until the status is known.
            EXPECT_EQ(streamed, test::sse_delta("He"));
            EXPECT_FALSE(r->status.success()) << "curl reports the broken stream";
        } else {
            EXPECT_EQ(streamed, test::sse_delta("He") + test::sse_delta("llo") + "data: [DONE]\n\n");
            EXPECT_TRUE(r->status.success());
        }
    }
}

TEST(CurlRequest, SlotKeepsTheLatestRequestAndForgetsWithdrawnOnes) {
    // Sleeping processes take the place of curl, as the slot deals with nothing but child
    // processes.
    auto a = std::make_shared<Process>(*Process::spawn({.argv = {"sleep", "10"}}));
    auto b = std::make_shared<Process>(*Process::spawn({.argv = {"sleep", "10"}}));
    RequestSlot slot;
    slot.publish(a);
    slot.publish(b);
    EXPECT_EQ(slot.pid(), static_cast<std::uint32_t>(b->pid()));
    // The slot is emptied only if it still holds this very process. Otherwise an older request
    // that ends late would make the newer one impossible to cancel.
    slot.clear_if(a.get());
    EXPECT_EQ(slot.pid(), static_cast<std::uint32_t>(b->pid())) << "an older request never clears a newer one";
    // Cancel returns the pid it signalled and empties the slot, which is why a second cancel below
    // returns 0.
    EXPECT_EQ(slot.cancel(), static_cast<std::uint32_t>(b->pid()));
    EXPECT_EQ(b->wait().signal, SIGTERM);
    EXPECT_TRUE(a->running()) << "only the request in the slot is cancelled";
    EXPECT_EQ(slot.cancel(), 0u);

    // The first process is still running, so the 0 shows that the slot let go of it, not that it
    // had ended.
    slot.publish(a);
    slot.clear_if(a.get());
    EXPECT_EQ(slot.cancel(), 0u) << "a withdrawn child can no longer be reached";
    // Nothing else ends this process, and it would go on sleeping after the test.
    a->kill_and_wait();
}

}  // namespace
}  // namespace qv::llm
