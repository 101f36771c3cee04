/*
 * Drives the bridge from tests over loopback at two levels. BridgeClient and EventReader use
 * httplib, the first for blocking requests, the second for a stream that a background thread
 * collects under a mutex while the test asks for text and status. RawConnection works on a bare
 * socket, so a test controls the exact bytes, and it keeps what was received but not yet used in
 * pending_ for the next reply. BridgeClient and RawConnection both answer with an HttpReply.
 */
#include "support/bridge_client.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>

namespace qv::test {

// The name must match the stored spelling exactly, case included. A missing header and an empty
// one both give an empty string.
std::string HttpReply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

HttpReply bridge_client_reply(const httplib::Result& r) {
    HttpReply out;
    // There was no usable HTTP response, for example after a refused connection or a time-out, so
    // status stays 0.
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    // httplib can hold a name several times, but this map keeps one value for each, so the last
    // one wins.
    for (const auto& [k, v] : r->headers) out.headers[k] = v;
    return out;
}

// Like the page's encodeURIComponent.
std::string bridge_client_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes above 127 positive, which std::isalnum and the table index both
    // need. Bytes are encoded one by one: '/' is 0x2F, so it becomes hex[2] and hex[15], giving
    // %2F.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

httplib::Headers bridge_client_headers(const std::map<std::string, std::string>& extra) {
    httplib::Headers h;
    for (const auto& [k, v] : extra) h.emplace(k, v);
    return h;
}

}  // namespace

struct BridgeClient::Impl {
    explicit Impl(std::uint16_t port) : client("127.0.0.1", port) {
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        // A command that starts the model server may wait 120 s for it to listen, then up to
        // 300 s for its throughput measurement, which a loaded machine can need.
        client.set_read_timeout(450, 0);
    }
    httplib::Client client;
};

BridgeClient::BridgeClient(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
BridgeClient::~BridgeClient() = default;

HttpReply BridgeClient::call(const std::string& command, const std::string& args_json, const std::string& token,
                             const std::map<std::string, std::string>& extra) {
    auto headers = bridge_client_headers(extra);
    if (!token.empty()) headers.emplace("X-Qel-Token", token);
    // Encoding the command keeps a slash or question mark in it from changing the path.
    return bridge_client_reply(
        impl_->client.Post(("/ipc/" + bridge_client_encode(command)).c_str(), headers, args_json,
                           "application/json"));
}

HttpReply BridgeClient::get(const std::string& path, const std::map<std::string, std::string>& extra) {
    return bridge_client_reply(impl_->client.Get(path.c_str(), bridge_client_headers(extra)));
}

struct EventReader::Impl {
    httplib::Client client;
    mutable std::mutex m;
    std::string text;
    std::atomic<int> status{0};
    std::atomic<bool> stop{false};
    std::thread reader;

    // The thread starts in the body, once the members it writes to exist. Get blocks in that
    // thread until the stream ends, fails or a callback returns false.
    Impl(std::uint16_t port, const std::string& token) : client("127.0.0.1", port) {
        client.set_read_timeout(60, 0);
        reader = std::thread([this, token] {
            auto r = client.Get(
                ("/events?token=" + token).c_str(),
                [this](const httplib::Response& res) {
                    // Runs when the response head is in, so status() is known before the first
                    // event arrives.
                    status = res.status;
                    return !stop;
                },
                [this](const char* data, std::size_t n) {
                    std::lock_guard lock(m);
                    text.append(data, n);
                    return !stop;
                });
            // Fills in the status from the finished result if the response callback has not set
            // it.
            if (r && status == 0) status = r->status;
        });
    }
    // The order matters: the flag makes the callbacks refuse more data, client.stop() ends a Get
    // that is waiting for bytes, and then join can return. The members are destroyed after this
    // body, when the thread no longer uses them.
    ~Impl() {
        stop = true;
        client.stop();
        reader.join();
    }
};

EventReader::EventReader(std::uint16_t port, const std::string& token)
    : impl_(std::make_unique<Impl>(port, token)) {}
EventReader::~EventReader() = default;

// Returns a copy, so the caller can search it while the thread goes on appending.
std::string EventReader::text() const {
    std::lock_guard lock(impl_->m);
    return impl_->text;
}

int EventReader::status() const { return impl_->status; }

// A failure leaves fd_ at -1, which connected() reports and the other methods test before they use
// the socket.
RawConnection::RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // May take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
        // an error return instead of a SIGPIPE, which would end the test process.
        const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
}

namespace {

// Reads more into `into` until `deadline`; false on close, error or time-out.
bool raw_read_more(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions, so less than one millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

// Reads up to the blank line, parses the head, then waits for the announced body, with one
// deadline for both. Bytes beyond the body stay in pending_, so replies sent back to back can be
// read by successive calls.
HttpReply RawConnection::read_reply(std::chrono::milliseconds timeout, bool to_head) {
    HttpReply out;
    if (fd_ < 0) return out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!raw_read_more(fd_, pending_, deadline)) return out;
    const std::string head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" has 12 characters; the status code is the three from position 9, converted at
    // the end.
    if (status_line.size() < 12) return out;
    // at points to the line break before a header, so the header itself starts at at + 2. After
    // the last one next is npos, which ends the loop.
    for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
        const auto next = head.find("\r\n", at + 2);
        const auto line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        if (auto colon = line.find(':'); colon != std::string::npos) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            out.headers[line.substr(0, colon)] = value;
        }
        at = next;
    }
    std::size_t length = 0;
    if (auto it = out.headers.find("Content-Length"); it != out.headers.end()) length = std::stoul(it->second);
    // A reply to HEAD announces its length but carries no body.
    if (!to_head) {
        // A time-out or close here keeps the part that came, and the status is still set, so a cut
        // body shows by its length.
        while (pending_.size() < length)
            if (!raw_read_more(fd_, pending_, deadline)) break;
        out.body = pending_.substr(0, length);
        pending_.erase(0, std::min(length, pending_.size()));
    }
    out.status = std::stoi(status_line.substr(9, 3));
    return out;
}

// Reads and discards until recv reports the end of the stream or an error such as a reset; both
// count as closed.
bool RawConnection::closed_within(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // Waits at least 1 ms, because a remainder rounded down to 0 would make poll return at
        // once and the loop spin.
        if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) <= 0) continue;
        char buf[4096];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

std::string token_of(const std::string& address) {
    // The marker has 7 characters: "x#token=abc" gives "abc", and an address without the marker
    // gives an empty string.
    auto at = address.find("#token=");
    return at == std::string::npos ? std::string() : address.substr(at + 7);
}

}  // namespace qv::test
