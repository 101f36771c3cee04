#include "shell/bridge.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/number.h"
#include "core/text.h"
#include "core/thread.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/permissions.h"

namespace qv::shell {

namespace {

using namespace std::chrono_literals;

using SteadyTime = std::chrono::steady_clock::time_point;

// Set by the bridge itself (any incoming copy is dropped) when the client accepts brotli.
constexpr const char* kBridgeAcceptsBrotli = "X-Qel-Internal-Accepts-Br";
constexpr auto kBridgePing = 15s;   // keeps idle streams alive and notices vanished clients
// A page's largest call (a pasted document, an attached file) is far below this.
constexpr std::uint64_t kBridgeMaxBody = std::uint64_t{16} << 20;
constexpr auto kBridgeWriteWait = 5s;   // a client that stops reading its answer
// Worker threads idle this long end; the pool grows again on demand.
constexpr auto kBridgeWorkerIdle = 10s;
// On stop, answers already being written get this long before their connections close.
constexpr auto kBridgeStopGrace = 500ms;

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

struct BridgeFile {
    std::filesystem::path path;
    std::uintmax_t size = 0;
};

// The regular file `requested` (absolute) names, when its canonical path lies inside `root`.
std::optional<BridgeFile> bridge_file_within(const std::filesystem::path& root, const std::string& requested) {
    if (root.empty() || requested.empty()) return std::nullopt;
    const std::filesystem::path asked(requested);
    if (!asked.is_absolute()) return std::nullopt;
    std::error_code ec;
    const auto base = std::filesystem::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    const auto full = std::filesystem::weakly_canonical(asked, ec);
    if (ec) return std::nullopt;
    auto inside = resolve_within(base, full.lexically_relative(base));
    if (!inside || !std::filesystem::is_regular_file(*inside, ec)) return std::nullopt;
    const auto size = std::filesystem::file_size(*inside, ec);
    if (ec) return std::nullopt;
    return BridgeFile{std::move(*inside), size};
}

int bridge_poll_ms(std::chrono::steady_clock::duration d) {
    return static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

std::string bridge_address_text(const sockaddr_storage& addr, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    }
    return text;
}

}  // namespace

// Named (not anonymous) so Bridge::Impl may hold them.
namespace bridge_detail {

// The Host and Origin lines of a request's head as they came in. The library drops a header
// whose value is empty, so an empty Origin (or a second, empty Host) is only visible here.
struct BridgeHeadScan {
    int host_lines = 0;
    int origin_lines = 0;
    bool empty_origin = false;

    void feed(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] == '\n') {
                end_line();
            } else if (line_.size() < kKept) {
                line_ += p[i];
            }
        }
    }

private:
    // Enough for the header names of interest; a longer line's value is not empty.
    static constexpr std::size_t kKept = 64;

    void end_line() {
        std::string_view line = line_;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            const auto name = line.substr(0, colon);
            auto value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            if (iequals_ascii(name, "host")) ++host_lines;
            if (iequals_ascii(name, "origin")) {
                ++origin_lines;
                if (value.empty()) empty_origin = true;
            }
        }
        line_.clear();
    }

    std::string line_;
};

// One accepted connection, read through a small buffer. Reads stop at the current request's
// deadline (headers first, then the body), however slowly the bytes trickle in.
class BridgeConnection final : public httplib::Stream {
public:
    explicit BridgeConnection(int sock) : sock_(sock) {}

    int fd() const { return sock_; }
    // A new request: its head is read (and scanned) until `deadline`.
    void begin_request(SteadyTime deadline) {
        deadline_ = deadline;
        head = BridgeHeadScan{};
        in_head_ = true;
        close_after = false;
    }
    // The head is complete; the body must arrive by `deadline`.
    void begin_body(SteadyTime deadline) {
        deadline_ = deadline;
        in_head_ = false;
    }
    // Whether the current request got past its head (a malformed or stalled one did not).
    bool head_complete() const { return !in_head_; }
    // Waits up to `idle` for the first byte of the next request on a kept-alive connection.
    bool wait_next(std::chrono::milliseconds idle) const {
        if (off_ < len_) return true;
        pollfd p{sock_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(idle.count())) > 0;
    }

    // Set by the routing checks of the current request.
    bool close_after = false;
    BridgeHeadScan head;

    bool is_readable() const override {
        if (off_ < len_) return true;
        const auto left = deadline_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        pollfd p{sock_, POLLIN, 0};
        return ::poll(&p, 1, bridge_poll_ms(left)) > 0;
    }

    bool is_writable() const override {
        pollfd p{sock_, POLLOUT, 0};
        return ::poll(&p, 1, bridge_poll_ms(kBridgeWriteWait)) > 0 && (p.revents & POLLOUT) != 0;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (off_ >= len_) {
            if (!is_readable()) return -1;
            // A large read (a body) goes straight to the caller.
            if (size >= sizeof buf_) return bridge_recv(ptr, size);
            const ssize_t n = bridge_recv(buf_, sizeof buf_);
            if (n <= 0) return n;
            off_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, len_ - off_);
        std::memcpy(ptr, buf_ + off_, n);
        off_ += n;
        if (in_head_) head.feed(ptr, n);
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = bridge_address_text(addr, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = bridge_address_text(addr, port);
    }
    socket_t socket() const override { return sock_; }

private:
    ssize_t bridge_recv(char* into, std::size_t size) {
        ssize_t n;
        do {
            n = ::recv(sock_, into, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    int sock_;
    SteadyTime deadline_{};
    bool in_head_ = false;
    char buf_[4096];
    std::size_t off_ = 0;
    std::size_t len_ = 0;
};

// The connection the calling thread serves (the routing checks run on it).
thread_local BridgeConnection* bridge_current = nullptr;

// Every open connection, so stopping can end them.
class BridgeConnections {
public:
    bool add(BridgeConnection* c) {
        std::lock_guard lock(m_);
        if (stopping_) return false;
        open_.insert(c);
        return true;
    }
    // Before its socket closes: stop() never touches a descriptor that was reused.
    void remove(BridgeConnection* c) {
        std::lock_guard lock(m_);
        open_.erase(c);
        cv_.notify_all();
    }
    bool stopping() const {
        std::lock_guard lock(m_);
        return stopping_;
    }
    // Ends reading everywhere (a dripping client gets no further), gives answers in flight a
    // moment, then closes what is left.
    void stop() {
        std::unique_lock lock(m_);
        stopping_ = true;
        for (auto* c : open_) ::shutdown(c->fd(), SHUT_RD);
        cv_.wait_for(lock, kBridgeStopGrace, [&] { return open_.empty(); });
        for (auto* c : open_) ::shutdown(c->fd(), SHUT_RDWR);
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::set<BridgeConnection*> open_;
    bool stopping_ = false;
};

// A thread per connection up to a bound, so neither slow senders nor event streams leave a
// page's calls waiting for a worker. Threads end after a while idle; past the bound,
// connections wait in order.
class BridgeWorkers final : public httplib::TaskQueue {
public:
    explicit BridgeWorkers(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}
    ~BridgeWorkers() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::vector<std::jthread> finished;
        {
            std::lock_guard lock(m_);
            jobs_.push_back(std::move(fn));
            finished.swap(finished_);
            if (jobs_.size() > idle_ && workers_.size() < max_threads_) {
                const std::uint64_t id = next_id_++;
                workers_.emplace(id, spawn_named("bridge-http", [this, id] { work(id); }));
            }
        }
        cv_.notify_one();
    }

    void shutdown() override {
        std::vector<std::jthread> finished;
        {
            std::unique_lock lock(m_);
            stopping_ = true;
            cv_.notify_all();
            done_.wait(lock, [&] { return workers_.empty(); });
            finished.swap(finished_);
        }
    }

private:
    void work(std::uint64_t id) {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_);
                ++idle_;
                cv_.wait_for(lock, kBridgeWorkerIdle, [&] { return !jobs_.empty() || stopping_; });
                --idle_;
                if (jobs_.empty()) {
                    // Joined by the next enqueue or by shutdown, never by itself.
                    auto self = workers_.extract(id);
                    finished_.push_back(std::move(self.mapped()));
                    done_.notify_all();
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    const std::size_t max_threads_;
    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable done_;
    std::deque<std::function<void()>> jobs_;
    std::map<std::uint64_t, std::jthread> workers_;
    std::vector<std::jthread> finished_;
    std::size_t idle_ = 0;
    std::uint64_t next_id_ = 0;
    bool stopping_ = false;
};

// cpp-httplib's server with our own connection loop: deadlines per request, and connections
// that stopping can reach.
class BridgeServer final : public httplib::Server {
public:
    BridgeServer(BridgeConnections& connections, const Bridge::Options& options)
        : connections_(connections), options_(options) {}

    // The library listens with a backlog of 5: a burst of connections (a page loading, a crowd of
    // slow clients) would have handshakes dropped and retried only a second or more later.
    void widen_backlog() {
        if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        bool ok = false;
        BridgeConnection conn(sock);
        if (connections_.add(&conn)) {
            bridge_current = &conn;
            for (auto left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET && !connections_.stopping();
                 --left) {
                if (!conn.wait_next(std::chrono::seconds(keep_alive_timeout_sec_))) break;
                conn.begin_request(std::chrono::steady_clock::now() + options_.header_time);
                bool closed = false;
                ok = process_request(conn, left == 1, closed, nullptr);
                // A head that never completed (malformed, or out of time) ends the connection: what
                // follows on it cannot be trusted to start a request.
                if (!ok || closed || conn.close_after || !conn.head_complete()) break;
            }
            bridge_current = nullptr;
            connections_.remove(&conn);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    BridgeConnections& connections_;
    const Bridge::Options& options_;
};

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

using bridge_detail::BridgeConnections;
using bridge_detail::BridgePending;
using bridge_detail::BridgeServer;
using bridge_detail::BridgeStream;
using bridge_detail::BridgeWindow;
using bridge_detail::BridgeWorkers;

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
    BridgeConnections connections;
    BridgeServer server{connections, options};
    std::jthread listener;
    std::uint16_t port = 0;

    mutable std::mutex m;
    std::map<std::string, BridgeWindow> windows;
    std::vector<std::weak_ptr<BridgePending>> pending;
    bool stopping = false;

    // With a token: only while the label still has it.
    bool remove_window(const std::string& label, std::optional<std::string_view> token) {
        std::vector<std::shared_ptr<BridgeStream>> old;
        {
            std::lock_guard lock(m);
            auto it = windows.find(label);
            if (it == windows.end() || (token && it->second.token != *token)) return false;
            old.swap(it->second.streams);
            windows.erase(it);
        }
        // The page hears it first, so it stops calling before its token answers 401.
        const std::string last = bridge_sse_frame(kWindowClosedEvent, "null");
        for (auto& s : old) {
            s->push(last);
            s->close();
        }
        return true;
    }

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

    // Exactly one Host, naming this server: a second one could be read differently by a proxy
    // or a later check.
    bool host_ok(const httplib::Request& req) const {
        const auto* conn = bridge_detail::bridge_current;
        if (req.get_header_value_count("Host") != 1 || (conn && conn->head.host_lines != 1)) return false;
        const auto host = req.get_header_value("Host");
        const auto p = std::to_string(port);
        return host == "127.0.0.1:" + p || host == "localhost:" + p;
    }

    // No Origin (not a browser's cross-site call), or exactly one naming this server.
    bool origin_ok(const httplib::Request& req) const {
        const auto* conn = bridge_detail::bridge_current;
        if (conn && (conn->head.origin_lines > 1 || conn->head.empty_origin)) return false;
        const auto count = req.get_header_value_count("Origin");
        if (count == 0) return true;
        if (count > 1) return false;
        const auto origin = req.get_header_value("Origin");
        const auto p = std::to_string(port);
        return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
    }

    // The checks that need only the request line and headers; nullopt lets the request on (and
    // its body be read). Refusals: {status, text}.
    std::optional<std::pair<int, std::string>> refusal(httplib::Request& req, httplib::Response& res) const {
        if (!host_ok(req)) return std::pair{403, std::string("Forbidden host")};
        if (!origin_ok(req)) return std::pair{403, std::string("Forbidden origin")};
        if (!req.path.starts_with("/ipc/")) {
            if (req.method == "GET" || req.method == "HEAD") return std::nullopt;
            res.set_header("Allow", "GET, HEAD");
            return std::pair{405, std::string("Method not allowed")};
        }
        if (req.method != "POST") {
            res.set_header("Allow", "POST");
            return std::pair{405, std::string("Method not allowed")};
        }
        if (!label_for_token(req.get_header_value("X-Qel-Token")))
            return std::pair{401, std::string("Missing or invalid window token")};
        // A body of unknown length would be read until the client stops sending.
        if (req.has_header("Transfer-Encoding")) return std::pair{411, std::string("Length required")};
        const auto lengths = req.get_header_value_count("Content-Length");
        if (lengths == 0) {
            req.headers.emplace("Content-Length", "0");
            return std::nullopt;
        }
        const auto length_text = req.get_header_value("Content-Length");
        auto length = length_text.starts_with('+') ? std::nullopt : parse_unsigned<std::uint64_t>(length_text);
        if (lengths > 1 || !length) return std::pair{400, std::string("Invalid Content-Length")};
        if (*length > kBridgeMaxBody) return std::pair{413, std::string("Request body too large (limit 16 MiB)")};
        return std::nullopt;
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
        // The body moves on to the command: a large one is not held twice. The request object is
        // the library's own mutable one.
        std::string args = req.body.empty() ? std::string("{}") : std::move(const_cast<std::string&>(req.body));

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
            std::size_t open = 0;
            for (const auto& [l, w] : windows) open += w.streams.size();
            if (open >= static_cast<std::size_t>(std::max(options.max_streams, 0)))
                return bridge_text(res, 503, "Too many open event streams");
            it->second.streams.push_back(stream);
        }
        // From here the window's page hears events: what a control request waits for after a load.
        qv::log("[bridge] event stream opened for window {}", *label);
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
                        // A closed stream still delivers what was queued before it closed
                        // (the window's last "window://closed").
                        if (stream->closed && stream->queue.empty()) {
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

    // Outside addresses are settings of the program, so a test can point the page at a double.
    void handle_page_settings(const httplib::Request& req, httplib::Response& res) {
        if (!label_for_token(req.get_header_value("X-Qel-Token")))
            return bridge_text(res, 401, "Missing or invalid window token");
        nlohmann::json settings;
        settings["accountServiceBase"] = account_service_base();
        res.set_header("Cache-Control", "no-store");
        res.status = 200;
        res.set_content(settings.dump(), "application/json");
    }

    // A file the page names by its absolute path, served only when its real path (links
    // followed) is a regular file inside the file root.
    void handle_file(const httplib::Request& req, httplib::Response& res) {
        if (!label_for_token(req.get_param_value("token")))
            return bridge_text(res, 401, "Missing or invalid window token");
        auto found = bridge_file_within(options.file_root, req.get_param_value("path"));
        if (!found) return bridge_text(res, 404, "Not found");
        auto file = std::make_shared<std::ifstream>(found->path, std::ios::binary);
        if (!*file) return bridge_text(res, 404, "Not found");
        std::string ext = found->path.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        const std::string type = options.file_type ? options.file_type(ext) : "application/octet-stream";
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "private, no-cache");
        res.status = 200;
        // Streamed: an attachment may be far larger than anything else the bridge sends.
        res.set_content_provider(found->size, type, [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::array<char, 64 * 1024> buf{};
            file->seekg(static_cast<std::streamoff>(offset));
            file->read(buf.data(), static_cast<std::streamsize>(std::min(length, buf.size())));
            const auto got = file->gcount();
            if (got <= 0) return false;
            return sink.write(buf.data(), static_cast<std::size_t>(got));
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
    const auto threads = static_cast<std::size_t>(std::max(impl.options.max_connections, 1));
    server.new_task_queue = [threads] { return new BridgeWorkers(threads); };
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
    server.set_payload_max_length(kBridgeMaxBody);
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
        if (auto refused = impl.refusal(mutable_req, res)) {
            bridge_text(res, refused->first, refused->second);
            // The unread body would be taken for the next request: the connection ends here.
            mutable_req.headers.erase("Connection");
            mutable_req.headers.emplace("Connection", "close");
            if (bridge_detail::bridge_current) bridge_detail::bridge_current->close_after = true;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (bridge_detail::bridge_current)
            bridge_detail::bridge_current->begin_body(std::chrono::steady_clock::now() + impl.options.body_time);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post(R"(/ipc/(.+))", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle_ipc(req, res); });
    server.Get("/events", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle_events(req, res); });
    server.Get("/page-settings",
               [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle_page_settings(req, res); });
    server.Get("/asset", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle_file(req, res); });
    server.Get(R"(/.*)", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle_asset(req, res); });

    int port = impl.options.port != 0 ? (server.bind_to_port(impl.options.host, impl.options.port) ? impl.options.port : -1)
                                      : server.bind_to_any_port(impl.options.host);
    if (port <= 0) {
        return failf("Failed to bind the page bridge on {}:{}", impl.options.host, impl.options.port);
    }
    impl.port = static_cast<std::uint16_t>(port);
    server.widen_backlog();
    impl.listener = spawn_named("shell-bridge", [&server] { server.listen_after_bind(); });
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(2ms);
    if (!server.is_running()) return fail("The page bridge did not start");
    return bridge;
}

std::uint16_t Bridge::port() const { return impl_->port; }

std::string Bridge::origin() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

bool Bridge::is_window_token(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string Bridge::add_window(const std::string& label, const std::optional<std::string>& kept) {
    std::string token = kept && is_window_token(*kept) ? *kept : random_hex(32);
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

void Bridge::remove_window(const std::string& label) { impl_->remove_window(label, std::nullopt); }

bool Bridge::remove_window(const std::string& label, std::string_view token) {
    return impl_->remove_window(label, token);
}

bool Bridge::has_window(const std::string& label) const {
    std::lock_guard lock(impl_->m);
    return impl_->windows.contains(label);
}

bool Bridge::has_window(const std::string& label, std::string_view token) const {
    std::lock_guard lock(impl_->m);
    auto it = impl_->windows.find(label);
    return it != impl_->windows.end() && it->second.token == token;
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
    impl_->connections.stop();
    impl_->server.stop();
    if (impl_->listener.joinable()) impl_->listener.join();
}

}  // namespace qv::shell
