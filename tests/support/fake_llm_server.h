// A scripted stand-in for the local model server: cpp-httplib on 127.0.0.1 (a free port),
// answering every request with the next reply of its script and recording what it was sent.
// Failures are scripted too: an error status, a malformed body, a reply slower than the
// caller's time limit, a stream that breaks off midway.
//
//   test::FakeLlmServer srv({{.body = test::chat_reply("Hi")}, {.status = 500}, {.delay = 3s},
//                            {.chunks = {test::sse_delta("He")}, .cut_after = 1}});
//   ... drive the code at srv.url(), then check srv.requests()[0].json()["messages"]
//
// Thread rule: every member is safe from any thread. Destroying the server interrupts
// delayed replies, so a slow script never holds a test up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::test {

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};     // before the reply starts
    std::vector<std::string> chunks;        // a streamed (chunked) reply when not empty
    std::optional<std::size_t> cut_after;   // the stream breaks off after this many chunks
    bool hold_open = false;                 // the stream stays open after its chunks until the server stops
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
    std::string target;   // the path with its query, as sent
    std::multimap<std::string, std::string> headers;
    // The body as JSON; null when it is not JSON.
    nlohmann::json json() const;
};

// Answers a request itself, before the script, or leaves it to the script (nullopt).
using FakeResponder = std::function<std::optional<FakeReply>(const RecordedRequest&)>;

class FakeLlmServer {
public:
    // `port` 0 takes a free one.
    explicit FakeLlmServer(std::vector<FakeReply> script = {}, std::uint16_t port = 0);
    ~FakeLlmServer();
    FakeLlmServer(const FakeLlmServer&) = delete;
    FakeLlmServer& operator=(const FakeLlmServer&) = delete;

    std::string url() const;   // "http://127.0.0.1:<port>"
    int port() const;
    void push(FakeReply reply);
    // The answer once the script is used up (by default status 500 with an error object).
    void set_fallback(FakeReply reply);
    // Answers the health and model-list probes (GET /health, GET /v1/models) as a ready
    // server does, outside the script and unrecorded, so an engine's liveness check before each
    // request leaves the script alone.
    void answer_probes();
    // Every request (probes aside) goes to `responder` first; it runs on the server's threads.
    void set_responder(FakeResponder responder);
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A non-streamed chat completion whose message content is `content`.
std::string chat_reply(std::string_view content);

// One tool call of a scripted reply: the arguments are sent as written, so they may be text
// that is not JSON.
struct ScriptedCall {
    std::string name;
    std::string arguments = "{}";
};
// A chat completion whose message carries `calls` (ids "c1", "c2", ...) and no content.
std::string tool_calls_reply(const std::vector<ScriptedCall>& calls);
// The same with the one call `name`(`arguments`), id "c1".
std::string tool_call_reply(const std::string& name, const std::string& arguments);
// One server-sent event of a streamed chat completion carrying `content`.
std::string sse_delta(std::string_view content);

}  // namespace qv::test
