// A plain HTTP client for the page bridge on loopback, as a page would use it: command calls
// with a window token, page-file requests, and an event-stream reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qv::test {

struct HttpReply {
    int status = 0;   // 0: no answer (connection failed)
    std::string body;
    std::map<std::string, std::string> headers;
    std::string header(const std::string& name) const;
};

class BridgeClient {
public:
    explicit BridgeClient(std::uint16_t port);
    ~BridgeClient();

    // POST /ipc/<command> with `token` in X-Qel-Token (none when empty); `extra` adds or
    // replaces headers (Origin, Host).
    HttpReply call(const std::string& command, const std::string& args_json, const std::string& token,
                   const std::map<std::string, std::string>& extra = {});
    HttpReply get(const std::string& path, const std::map<std::string, std::string>& extra = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads GET /events?token=<token> on its own thread until destroyed.
class EventReader {
public:
    EventReader(std::uint16_t port, const std::string& token);
    ~EventReader();
    std::string text() const;   // everything received so far
    int status() const;         // the stream's HTTP status once known, else 0

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One TCP connection to the bridge written byte by byte, for what a well-behaved client never
// sends: two Host lines, a head without its body, a body that trickles in.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // False once the server has closed the connection (or it never opened).
    bool send(std::string_view bytes);
    // One reply: the head and a Content-Length body (none when it answers a HEAD request).
    // Status 0 when no reply came within `timeout`.
    HttpReply read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(5), bool to_head = false);
    // Whether the server closes the connection within `timeout`; what it sends meanwhile is dropped.
    bool closed_within(std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
    std::string pending_;
};

// The token part of an address line's URL ("...#token=<token>").
std::string token_of(const std::string& address);

}  // namespace qv::test
