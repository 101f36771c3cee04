// The web reader's guard: a small HTTP proxy on loopback that every request of the reading
// browser must pass, so that no hop of a read (the first navigation, a redirect, a meta
// refresh, a script's navigation, a sub-resource, a socket) reaches this machine or the local
// network. The browser is started with this proxy for every host, loopback included (its
// implicit loopback bypass turned off), and the proxy checks each request after resolving its
// host, then connects to the very address it checked: a name that resolves to a public address
// for the check and to 127.0.0.1 for the connection cannot exist here.
//
//   auto guard = agent::WebGuard::start({});
//   argv.push_back(fmt::format("--proxy-server=http://127.0.0.1:{}", (*guard)->port()));
//   ... run the browser; the guard stops when it goes out of scope.
//
// Requests: "CONNECT host:port" (https, wss) becomes a tunnel to the checked address;
// "GET http://host[:port]/path" (any method, absolute form) is sent on in origin form with
// "Connection: close" and its Content-Length body, and the answer comes back until the server
// closes. A refused request is answered 403 with a short text naming the host, one whose
// address answers no connection 502; chunked request bodies are refused (411). Each connection
// carries one request or one tunnel.
//
// Threads: one accepting thread and one per open connection (at most kMaxConnections); the
// destructor wakes and joins them all.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::agent {

// Loopback, private (10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7, fec0::/10), link-local,
// unspecified and "this network" addresses, their IPv4-mapped and NAT64 (64:ff9b::/96) forms
// included; anything but IPv4 and IPv6 as well.
bool is_private_address(const sockaddr* address);

struct WebGuardRule {
    // Let every address through (the reader's private-hosts setting).
    bool allow_private = false;
    // Addresses (numeric text, "127.0.0.2") that count as public: the tests stand a loopback
    // host in for a public one, beside the loopback host that must stay out of reach.
    std::vector<std::string> treat_as_public;
};

class WebGuard {
public:
    static constexpr std::size_t kMaxConnections = 64;

    // Listens on 127.0.0.1 at a port of the system's choosing.
    static Result<std::unique_ptr<WebGuard>> start(WebGuardRule rule);
    ~WebGuard();
    WebGuard(const WebGuard&) = delete;
    WebGuard& operator=(const WebGuard&) = delete;

    std::uint16_t port() const;
    // "<host>: <why>" of every request refused or not reachable so far, in order.
    std::vector<std::string> refused() const;
    // "<host>:<port>" of every request, refused or not, in order.
    std::vector<std::string> requested() const;
    // "<host> (<why>)" when the first request to the host and port of `url` (an http or https
    // address) was refused or went nowhere: for the URL a read was given, the read failed,
    // whatever page the browser then shows. None when it went through or was never asked.
    std::optional<std::string> failure_of(std::string_view url) const;

    struct State;

private:
    explicit WebGuard(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace qv::agent
