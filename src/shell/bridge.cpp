#include "shell/bridge.h"

#include <httplib.h>
#include <sodium.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/log.h"
#include "core/thread.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/permissions.h"

namespace qv::shell {

namespace {

using namespace std::chrono_literals;

// Set by the bridge itself (any incoming copy is dropped) when the client accepts brotli.
constexpr const char* kBridgeAcceptsBrotli = "X-Qel-Internal-Accepts-Br";
constexpr auto kBridgePing = 15s;   // keeps idle streams alive and notices vanished clients

int bridge_status_for(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidArgument: return 400;
        case ErrorKind::Forbidden: return 403;
        case ErrorKind::NotFound: return 404;
        case ErrorKind::Busy: return 409;
        case ErrorKind::Unavailable: return 503;
        case ErrorKind::Timeout: return 504;
        default: return 500;
    }
}

void bridge_text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

void bridge_answer(httplib::Response& res, const Result<std::string>& r) {
    if (r) {
        res.status = 200;
        res.set_content(*r, "application/json");
    } else {
        bridge_text(res, bridge_status_for(r.error().kind()), r.error().message());
    }
}

}  // namespace

// Named (not anonymous) so Bridge::Impl may hold them.
namespace bridge_detail {

// One open event stream: the queue its HTTP thread drains.
struct BridgeStream {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool greeted = false;
    bool closed = false;

    void push(const std::string& message) {
        {
            std::lock_guard lock(m);
            if (closed) return;
            queue.push_back(message);
        }
        cv.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(m);
            closed = true;
        }
        cv.notify_all();
    }
};

struct BridgeWindow {
    std::string token;
    std::vector<std::shared_ptr<BridgeStream>> streams;
};

// A call waiting for its answer on the HTTP thread that delivered it.
struct BridgePending {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<std::string>> answer;
};

}  // namespace bridge_detail

using bridge_detail::BridgePending;
using bridge_detail::BridgeStream;
using bridge_detail::BridgeWindow;

namespace {

// The SSE frame of one event; a payload written over several lines becomes several data lines.
std::string bridge_sse_frame(std::string_view event, std::string_view payload_json) {
    std::string body = "{\"event\":" + nlohmann::json(std::string(event)).dump() + ",\"payload\":" +
                       std::string(payload_json.empty() ? "null" : payload_json) + "}";
    std::string frame;
    std::size_t start = 0;
    while (true) {
        auto nl = body.find('\n', start);
        frame += "data: " + body.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return frame + "\n";
}

}  // namespace

struct Bridge::Impl {
    Options options;
    httplib::Server server;
    std::jthread listener;
    std::uint16_t port = 0;

    mutable std::mutex m;
    std::map<std::string, BridgeWindow> windows;
    std::vector<std::weak_ptr<BridgePending>> pending;
    bool stopping = false;

    std::optional<std::string> label_for_token(const std::string& token) const {
        if (token.empty()) return std::nullopt;
        std::lock_guard lock(m);
        std::optional<std::string> found;
        for (const auto& [label, w] : windows) {
            // Constant-time comparison: the token is the only credential a page has.
            if (w.token.size() == token.size() && sodium_memcmp(w.token.data(), token.data(), token.size()) == 0) {
                found = label;
            }
        }
        return found;
    }

    bool host_ok(const httplib::Request& req) const {
        const auto host = req.get_header_value("Host");
        const auto p = std::to_string(port);
        return host == "127.0.0.1:" + p || host == "localhost:" + p;
    }

    bool origin_ok(const httplib::Request& req) const {
        if (!req.has_header("Origin")) return true;
        const auto origin = req.get_header_value("Origin");
        const auto p = std::to_string(port);
        return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
    }

    Result<std::string> wait_for(const std::shared_ptr<BridgePending>& call) {
        std::unique_lock lock(call->m);
        call->cv.wait(lock, [&] { return call->answer.has_value() || is_stopping(); });
        if (!call->answer) return fail("The app is shutting down", ErrorKind::Unavailable);
        return std::move(*call->answer);
    }

    bool is_stopping() const {
        std::lock_guard lock(m);
        return stopping;
    }

    void handle_ipc(const httplib::Request& req, httplib::Response& res) {
        auto label = label_for_token(req.get_header_value("X-Qel-Token"));
        if (!label) return bridge_text(res, 401, "Missing or invalid window token");
        const std::string command = req.matches[1];
        const std::string args = req.body.empty() ? std::string("{}") : req.body;

        if (is_shell_command(command)) {
            if (!shell_command_allowed(command, *label)) return bridge_text(res, 403, acl_refusal(command));
            std::optional<Result<std::string>> r;
            if (options.shell_commands) r = options.shell_commands(command, args, *label);
            if (!r) return bridge_text(res, 404, fmt::format("Command {} not found", command));
            return bridge_answer(res, *r);
        }

        auto call = std::make_shared<BridgePending>();
        {
            std::lock_guard lock(m);
            if (stopping) return bridge_text(res, 503, "The app is shutting down");
            std::erase_if(pending, [](const auto& w) { return w.expired(); });
            pending.push_back(call);
        }
        IpcReply reply = [call](Result<std::string> r) {
            {
                std::lock_guard lock(call->m);
                if (call->answer) return;   // a call is answered once
                call->answer = std::move(r);
            }
            call->cv.notify_all();
        };
        const bool handled = options.ipc != nullptr && options.ipc->dispatch(IpcCall{command, args, *label}, reply);
        if (!handled) return bridge_text(res, 404, fmt::format("Command {} not found", command));
        bridge_answer(res, wait_for(call));
    }

    void handle_events(const httplib::Request& req, httplib::Response& res) {
        auto label = label_for_token(req.get_param_value("token"));
        if (!label) return bridge_text(res, 401, "Missing or invalid window token");
        constexpr std::string_view kListen = "plugin:event|listen";
        if (!shell_command_allowed(kListen, *label)) return bridge_text(res, 403, acl_refusal(kListen));
        auto stream = std::make_shared<BridgeStream>();
        {
            std::lock_guard lock(m);
            if (stopping) return bridge_text(res, 503, "The app is shutting down");
            auto it = windows.find(*label);
            if (it == windows.end()) return bridge_text(res, 401, "Missing or invalid window token");
            it->second.streams.push_back(stream);
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [stream](std::size_t, httplib::DataSink& sink) {
                std::string out;
                {
                    std::unique_lock lock(stream->m);
                    if (!stream->greeted) {
                        stream->greeted = true;
                        out = ": connected\n\n";
                    } else {
                        stream->cv.wait_for(lock, kBridgePing,
                                            [&] { return !stream->queue.empty() || stream->closed; });
                        if (stream->closed) {
                            lock.unlock();
                            sink.done();
                            return true;
                        }
                        if (stream->queue.empty()) out = ": ping\n\n";
                        while (!stream->queue.empty()) {
                            out += stream->queue.front();
                            stream->queue.pop_front();
                        }
                    }
                }
                return sink.write(out.data(), out.size());
            },
            [this, stream, label = *label](bool) {
                stream->close();
                std::lock_guard lock(m);
                auto it = windows.find(label);
                if (it != windows.end()) std::erase(it->second.streams, stream);
            });
    }

    void handle_asset(const httplib::Request& req, httplib::Response& res) {
        auto asset = serve_asset(req.path, req.has_header(kBridgeAcceptsBrotli));
        if (!asset) return bridge_text(res, 500, asset.error().message());
        if (asset->is_html) res.set_header("Content-Security-Policy", app_config().content_security_policy());
        res.set_header("X-Content-Type-Options", "nosniff");
        if (!asset->content_encoding.empty()) res.set_header("Content-Encoding", asset->content_encoding);
        res.status = 200;
        res.set_content(std::move(asset->body), asset->content_type);
    }
};

Bridge::Bridge() : impl_(std::make_unique<Impl>()) {}

Bridge::~Bridge() { stop(); }

Result<std::unique_ptr<Bridge>> Bridge::start(Options options) {
    if (sodium_init() < 0) return fail("Failed to initialise libsodium");
    std::unique_ptr<Bridge> bridge(new Bridge());
    Impl& impl = *bridge->impl_;
    impl.options = std::move(options);
    auto& server = impl.server;
    const int threads = impl.options.http_threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    server.set_keep_alive_max_count(1000);
    // Short: an idle page connection holds a worker thread, and stopping waits for it.
    server.set_keep_alive_timeout(1);
    // Answers go out in two writes (head, body); without this Nagle holds the second until
    // the page acknowledges the first, which costs each small call ~40 ms.
    server.set_tcp_nodelay(true);
    // Address reuse only (the library also asks for SO_REUSEPORT, which would let a second
    // program share the port and receive half of this page's calls).
    server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_payload_max_length(std::size_t{256} << 20);
    server.set_pre_routing_handler([&impl](const httplib::Request& req, httplib::Response& res) {
        // The library would compress every answer anew at brotli's slowest setting (over half a
        // second for the page's script, as long for a big transcript), which a loopback link
        // never pays back. Page files go out in their stored brotli form instead; everything
        // else goes out plain. The request object is the library's own mutable one.
        auto& mutable_req = const_cast<httplib::Request&>(req);
        mutable_req.headers.erase(std::string(kBridgeAcceptsBrotli));
        if (req.get_header_value("Accept-Encoding").find("br") != std::string::npos)
            mutable_req.headers.emplace(std::string(kBridgeAcceptsBrotli), "1");
        mutable_req.headers.erase("Accept-Encoding");
        if (!impl.host_ok(req)) {
            bridge_text(res, 403, "Forbidden host");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!impl.origin_ok(req)) {
            bridge_text(res, 403, "Forbidden origin");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post(R"(/ipc/(.+))", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle_ipc(req, res); });
    server.Get("/events", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle_events(req, res); });
    server.Get(R"(/.*)", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle_asset(req, res); });

    int port = impl.options.port != 0 ? (server.bind_to_port(impl.options.host, impl.options.port) ? impl.options.port : -1)
                                      : server.bind_to_any_port(impl.options.host);
    if (port <= 0) {
        return failf("Failed to bind the page bridge on {}:{}", impl.options.host, impl.options.port);
    }
    impl.port = static_cast<std::uint16_t>(port);
    impl.listener = spawn_named("shell-bridge", [&server] { server.listen_after_bind(); });
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(2ms);
    if (!server.is_running()) return fail("The page bridge did not start");
    return bridge;
}

std::uint16_t Bridge::port() const { return impl_->port; }

std::string Bridge::origin() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::string Bridge::add_window(const std::string& label) {
    std::string token = random_hex(32);
    std::vector<std::shared_ptr<BridgeStream>> old;
    {
        std::lock_guard lock(impl_->m);
        auto& w = impl_->windows[label];
        old.swap(w.streams);
        w.token = token;
    }
    for (auto& s : old) s->close();
    return token;
}

void Bridge::remove_window(const std::string& label) {
    std::vector<std::shared_ptr<BridgeStream>> old;
    {
        std::lock_guard lock(impl_->m);
        auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) return;
        old.swap(it->second.streams);
        impl_->windows.erase(it);
    }
    for (auto& s : old) s->close();
}

bool Bridge::has_window(const std::string& label) const {
    std::lock_guard lock(impl_->m);
    return impl_->windows.contains(label);
}

std::vector<std::string> Bridge::window_labels() const {
    std::lock_guard lock(impl_->m);
    std::vector<std::string> out;
    for (const auto& [label, w] : impl_->windows) out.push_back(label);
    return out;
}

std::optional<std::string> Bridge::window_address(const std::string& label, std::string_view path) const {
    std::lock_guard lock(impl_->m);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    return fmt::format("http://127.0.0.1:{}{}#token={}", impl_->port, path, it->second.token);
}

void Bridge::emit(std::string_view event, std::string_view payload_json) {
    const std::string frame = bridge_sse_frame(event, payload_json);
    std::lock_guard lock(impl_->m);
    for (auto& [label, w] : impl_->windows) {
        for (auto& s : w.streams) s->push(frame);
    }
}

void Bridge::emit_to(const std::string& label, std::string_view event, std::string_view payload_json) {
    const std::string frame = bridge_sse_frame(event, payload_json);
    std::lock_guard lock(impl_->m);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return;
    for (auto& s : it->second.streams) s->push(frame);
}

int Bridge::stream_count(const std::string& label) const {
    std::lock_guard lock(impl_->m);
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? 0 : static_cast<int>(it->second.streams.size());
}

void Bridge::stop() {
    if (!impl_) return;
    std::vector<std::shared_ptr<BridgeStream>> streams;
    std::vector<std::shared_ptr<BridgePending>> calls;
    {
        std::lock_guard lock(impl_->m);
        if (impl_->stopping) return;
        impl_->stopping = true;
        for (auto& [label, w] : impl_->windows) streams.insert(streams.end(), w.streams.begin(), w.streams.end());
        for (auto& p : impl_->pending) {
            if (auto c = p.lock()) calls.push_back(std::move(c));
        }
    }
    for (auto& s : streams) s->close();
    for (auto& c : calls) {
        std::lock_guard lock(c->m);
        c->cv.notify_all();
    }
    impl_->server.stop();
    if (impl_->listener.joinable()) impl_->listener.join();
}

}  // namespace qv::shell
