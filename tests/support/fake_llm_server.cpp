/*
 * Runs an httplib server on its own thread and answers each request from state guarded by one
 * mutex: the responder is asked first, then the script, then the fallback. Tests change that state
 * through the public methods while handlers use it on the server's threads. Shutdown sets a flag
 * and wakes the waiting handlers before it joins the thread, so a long delay is cut short. The
 * free functions at the end build reply bodies in the chat completion format.
 */
#include "support/fake_llm_server.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace qv::test {

struct FakeLlmServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::condition_variable stopping_cv;
    bool stopping = false;
    std::deque<FakeReply> script;
    FakeReply fallback{.status = 500, .body = R"({"error":{"code":500,"message":"fake server script is used up"}})"};
    std::vector<RecordedRequest> requests;
    bool probes = false;
    FakeResponder responder;

    void handle(const httplib::Request& req, httplib::Response& res) {
        FakeReply reply;
        {
            std::unique_lock lock(mutex);
            if (probes && req.method == "GET" && (req.path == "/health" || req.path == "/v1/models")) {
                res.set_content(req.path == "/health" ? R"({"status":"ok"})"
                                                      : R"({"object":"list","data":[{"id":"fake-model"}]})",
                                "application/json");
                return;
            }
            // Recorded before any delay, so a test can already see a request whose reply is still
            // waiting.
            requests.push_back({req.method, req.path, req.body, req.target, {req.headers.begin(), req.headers.end()}});
            std::optional<FakeReply> answered;
            if (responder) {
                // Outside the lock: a responder may take its time, and requests come at once.
                auto respond = responder;
                // A copy, because another handler may grow `requests` while the lock is released,
                // and that would leave a reference dangling.
                RecordedRequest asked = requests.back();
                lock.unlock();
                answered = respond(asked);
                lock.lock();
            }
            // The script is read only after the responder has returned and the lock is held again,
            // so concurrent requests take entries in the order they get here, not in the order
            // they arrived.
            if (answered) {
                reply = std::move(*answered);
            } else if (script.empty()) {
                // Copied rather than moved, so the fallback can answer any number of requests.
                reply = fallback;
            } else {
                reply = std::move(script.front());
                script.pop_front();
            }
            // The wait releases the mutex, so other requests are answered meanwhile. This reply
            // has already left the script, so the next request gets the following entry. The
            // predicate ends the wait at once if the server is stopping.
            if (reply.delay.count() > 0) stopping_cv.wait_for(lock, reply.delay, [&] { return stopping; });
            if (stopping) return;
        }
        res.status = reply.status;
        if (reply.chunks.empty()) {
            res.set_content(reply.body, reply.content_type.c_str());
            return;
        }
        // The provider runs after handle() has returned and `reply` is gone, so the chunks live in
        // shared ownership with the lambda.
        auto chunks = std::make_shared<std::vector<std::string>>(std::move(reply.chunks));
        auto cut = reply.cut_after;
        bool hold = reply.hold_open;
        res.set_chunked_content_provider(reply.content_type, [this, chunks, cut, hold](std::size_t, httplib::DataSink& sink) {
            // With three chunks, a cut of 2 sends two and a cut of 5 sends all three; either way
            // the stream then ends as broken off. A cut of 0 sends none.
            std::size_t n = cut ? std::min(*cut, chunks->size()) : chunks->size();
            for (std::size_t i = 0; i < n; ++i) sink.write((*chunks)[i].data(), (*chunks)[i].size());
            if (hold) {
                std::unique_lock lock(mutex);
                // Until the server stops or the reader goes away.
                while (!stopping && sink.is_writable()) stopping_cv.wait_for(lock, std::chrono::milliseconds(20));
                return false;
            }
            if (cut) return false;   // breaks the connection off without ending the stream
            sink.done();
            return true;
        });
    }
};

FakeLlmServer::FakeLlmServer(std::vector<FakeReply> script, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    impl_->script.assign(std::make_move_iterator(script.begin()), std::make_move_iterator(script.end()));
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    if (port == 0) {
        impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    } else if (impl_->server.bind_to_port("127.0.0.1", port)) {
        impl_->port = port;
    }
    // A failed bind to a given port leaves the initial 0, and a failed search for a free one gives
    // a negative number, so this one check covers both.
    if (impl_->port <= 0) throw std::runtime_error("fake model server: cannot bind 127.0.0.1");
    // The port is bound before the thread starts, so a bind failure throws while there is no
    // thread to join.
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeLlmServer::~FakeLlmServer() {
    {
        // Set under the mutex: otherwise a handler that had just found the flag false could miss
        // the notification and sleep out its whole delay.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    // Makes listen_after_bind() return, which lets the join below finish.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeLlmServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeLlmServer::port() const { return impl_->port; }

void FakeLlmServer::push(FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->script.push_back(std::move(reply));
}

void FakeLlmServer::set_fallback(FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(reply);
}

void FakeLlmServer::set_responder(FakeResponder responder) {
    std::lock_guard lock(impl_->mutex);
    impl_->responder = std::move(responder);
}

void FakeLlmServer::answer_probes() {
    std::lock_guard lock(impl_->mutex);
    impl_->probes = true;
}

std::vector<RecordedRequest> FakeLlmServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // A copy taken under the lock, so the caller can read it while more requests arrive.
    return impl_->requests;
}

std::size_t FakeLlmServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

nlohmann::json RecordedRequest::json() const {
    // With exceptions off, a malformed or empty body parses to a discarded value, which becomes
    // null below. A body of literal `null` gives the same result.
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

std::string chat_reply(std::string_view content) {
    nlohmann::json j = {{"object", "chat.completion"},
                        {"choices",
                         {{{"index", 0},
                           {"message", {{"role", "assistant"}, {"content", content}}},
                           {"finish_reason", "stop"}}}}};
    return j.dump();
}

std::string tool_calls_reply(const std::vector<ScriptedCall>& calls) {
    // Explicitly an array, so that no calls give `[]` rather than null.
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < calls.size(); ++i)
        list.push_back({{"id", "c" + std::to_string(i + 1)},
                        {"type", "function"},
                        {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments}}}});
    nlohmann::json message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(list)}};
    return nlohmann::json{{"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}}}}.dump();
}

std::string tool_call_reply(const std::string& name, const std::string& arguments) {
    return tool_calls_reply({{name, arguments}});
}

std::string sse_delta(std::string_view content) {
    nlohmann::json j = {{"object", "chat.completion.chunk"},
                        {"choices", {{{"index", 0}, {"delta", {{"content", content}}}}}}};
    // dump() escapes line breaks inside `content`, so the event stays on one data line and only
    // the blank line added here ends it.
    return "data: " + j.dump() + "\n\n";
}

}  // namespace qv::test
