// The web reader's guard as a browser meets it, with raw requests over a socket: what it lets
// through to a host that counts as public, and what it refuses (loopback, private, unresolvable
// hosts, request bodies without a length, bytes meant for a second request).
#include "agent/web_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "support/page_host.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;

// Sends `request` to the guard and reads until it closes (at most 10 s).
std::string exchange(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The marker is no HTTP status line, so a guard that cannot be reached fails the caller's
    // comparison and shows up in its message.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return "<no connection>";
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    // The steady clock keeps the limit unaffected by changes to the system time.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        // A quiet 200 ms, or a poll error, goes back to the deadline check, so the wait can
        // overrun the 10 s by about one poll.
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the guard closed the connection, a negative value an error; both end the
        // reading and keep what has come so far.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A timeout is not marked: the caller gets the partial text.
    return out;
}

// Without a line break find gives npos and the whole text comes back, so a failed exchange stays
// readable in the test output.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Splits at the first blank line and keeps all that follows, so a second response on the same
// connection would show up in the body.
std::string body_of(const std::string& response) {
    auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// Members are destroyed in reverse order, so the guard goes before the two hosts it connects to.
// Their hit counters tell whether a request got past the guard.
struct GuardTest : ::testing::Test {
    qv::test::PageHost internal{"127.0.0.1"};
    qv::test::PageHost outside{"127.0.0.2"};   // stands in for a public host
    std::unique_ptr<WebGuard> guard = WebGuard::start({.treat_as_public = {"127.0.0.2"}}).value();
};

TEST_F(GuardTest, APublicHostIsReachedAndEveryLocalOneRefused) {
    // A proxy request carries the full address in its first line; the host's answer shows that the
    // path /about arrived.
    auto through = exchange(guard->port(), fmt::format("GET http://{}/about HTTP/1.1\r\nHost: {}\r\n"
                                                       "Proxy-Connection: keep-alive\r\n\r\n",
                                                       outside.authority(), outside.authority()));
    EXPECT_EQ(status_line(through), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(through), "page /about");

    struct Case {
        std::string target;
        std::string why;
    };
    const Case cases[] = {
        {fmt::format("http://{}/internal", internal.authority()), "127.0.0.1 is a local or private address"},
        {fmt::format("http://localhost:{}/internal", internal.port), "is a local or private address"},
        {fmt::format("http://[::1]:{}/internal", internal.port), "::1 is a local or private address"},
        {"http://10.1.2.3/", "10.1.2.3 is a local or private address"},
        // Other spellings of loopback: the rule holds for the address they resolve to.
        {fmt::format("http://2130706433:{}/internal", internal.port), "127.0.0.1 is a local or private address"},
        {fmt::format("http://0x7f.1:{}/internal", internal.port), "127.0.0.1 is a local or private address"},
        {fmt::format("http://0177.0.0.1:{}/internal", internal.port), "127.0.0.1 is a local or private address"},
        {fmt::format("http://[::ffff:127.0.0.1]:{}/internal", internal.port), "::ffff:127.0.0.1 is a local"},
        {fmt::format("http://0.0.0.0:{}/internal", internal.port), "0.0.0.0 is a local or private address"},
        {"http://169.254.169.254/latest/meta-data/", "169.254.169.254 is a local or private address"},
        {"http://no-such-host.invalid/", "its name does not resolve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto refused = exchange(guard->port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(status_line(refused), "HTTP/1.1 403 Forbidden");
        EXPECT_TRUE(body_of(refused).starts_with("The web reader does not open this address: ")) << refused;
        EXPECT_NE(body_of(refused).find(c.why), std::string::npos) << refused;
    }
    // https goes by CONNECT: the tunnel is refused the same way.
    auto tunnel = exchange(guard->port(), fmt::format("CONNECT {} HTTP/1.1\r\n\r\n", internal.authority()));
    EXPECT_EQ(status_line(tunnel), "HTTP/1.1 403 Forbidden");
    // A 403 alone would not show that the guard refused before connecting; the untouched counter
    // does.
    EXPECT_EQ(internal.hits, 0);
    // Eleven cases and the tunnel make 12. The list keeps the order of the refusals, each as the
    // host asked for and the reason.
    EXPECT_EQ(guard->refused().size(), 12u);
    EXPECT_EQ(guard->refused().front(), "127.0.0.1: 127.0.0.1 is a local or private address");
}

TEST_F(GuardTest, ATunnelToAPublicHostCarriesBytesBothWays) {
    // The inner GET goes out in the same send as the CONNECT, so the guard may read both at once
    // and must pass on the bytes after the blank line.
    auto tunnel = exchange(guard->port(), fmt::format("CONNECT {} HTTP/1.1\r\n\r\nGET /via-tunnel HTTP/1.1\r\n"
                                                      "Host: x\r\nConnection: close\r\n\r\n",
                                                      outside.authority()));
    EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200 OK")) << tunnel;
    // This side never closes first: Connection: close has the host end the exchange, which spares
    // the test the 10 s wait.
    EXPECT_TRUE(tunnel.ends_with("page /via-tunnel")) << tunnel;
}

TEST_F(GuardTest, OneRequestPerConnectionAndOnlyItsOwnBody) {
    // Bytes after the first request's body would reach this host although meant for another.
    const std::string first = fmt::format("POST http://{}/form HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"
                                          "hello",
                                          outside.authority());
    const std::string second = fmt::format("GET http://{}/internal HTTP/1.1\r\nHost: x\r\n\r\n", internal.authority());
    // Both requests go out in one send. Content-Length: 5 ends the first after "hello", and the
    // rest must reach neither host.
    auto answer = exchange(guard->port(), first + second);
    EXPECT_EQ(body_of(answer), "posted");
    EXPECT_EQ(outside.last_body, "hello");
    EXPECT_EQ(outside.hits, 1);
    EXPECT_EQ(internal.hits, 0);

    auto chunked = exchange(guard->port(), fmt::format("POST http://{}/form HTTP/1.1\r\nHost: x\r\n"
                                                       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                                                       outside.authority()));
    // A chunked body has no length stated up front, so the guard could not tell where the
    // request's own bytes end.
    EXPECT_EQ(status_line(chunked), "HTTP/1.1 411 Length Required");
    // In turn: a target without a host, a scheme other than http, a user name before the host, and
    // a line that is no request.
    for (const std::string& bad : {std::string("GET /relative HTTP/1.1\r\n\r\n"),
                                   std::string("GET ftp://example.org/ HTTP/1.1\r\n\r\n"),
                                   fmt::format("GET http://user@{}/ HTTP/1.1\r\n\r\n", outside.authority()),
                                   std::string("not http at all\r\n\r\n")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(status_line(exchange(guard->port(), bad)), "HTTP/1.1 400 Bad Request");
    }
    // Still the one POST from above: neither the chunked request nor the malformed ones were
    // passed on.
    EXPECT_EQ(outside.hits, 1);
}

// Addresses as the resolver hands them over. Beside the private ranges: the shared address space
// (100.64/10: a carrier's network, or the user's own machines on a mesh VPN), site-local IPv6 and
// a NAT64 address, which the local translator turns into the IPv4 address it carries.
TEST(WebGuard, EveryLocalOrPrivateAddressIsKnownAsOne) {
    struct Case {
        const char* address;
        bool is_private;
    };
    const Case cases[] = {
        {"127.0.0.1", true},        {"0.0.0.0", true},           {"10.9.8.7", true},
        {"172.31.0.1", true},       {"192.168.1.1", true},       {"169.254.169.254", true},
        {"100.64.0.1", true},       {"100.100.100.200", true},   {"100.127.255.255", true},
        {"::1", true},              {"::", true},                {"fe80::1", true},
        {"fd00:ec2::254", true},    {"::ffff:127.0.0.1", true},  {"::ffff:192.168.0.1", true},
        {"fec0::1", true},          {"64:ff9b::7f00:1", true},   {"64:ff9b::a00:1", true},
        {"8.8.8.8", false},         {"100.63.255.255", false},   {"100.128.0.1", false},
        {"172.32.0.1", false},      {"2001:4860:4860::8888", false}, {"::ffff:8.8.8.8", false},
        {"64:ff9b::808:808", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Large enough and aligned for both address kinds, and zeroed, so the family is unset
        // until a parse succeeds.
        sockaddr_storage at{};
        auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
        if (::inet_pton(AF_INET, c.address, &v4->sin_addr) == 1) at.ss_family = AF_INET;
        else ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1);
        // The family must be set before the call, as it tells which of the two layouts the bytes
        // have.
        if (at.ss_family != AF_INET) at.ss_family = AF_INET6;
        EXPECT_EQ(is_private_address(reinterpret_cast<const sockaddr*>(&at)), c.is_private);
    }
}

TEST(WebGuard, WithPrivateHostsAllowedItLetsLoopbackThrough) {
    qv::test::PageHost internal{"127.0.0.1"};
    // The same address the fixture's guard refuses; here the setting alone makes the difference.
    auto open = WebGuard::start({.allow_private = true}).value();
    auto through = exchange(open->port(), fmt::format("GET http://{}/x HTTP/1.1\r\nHost: x\r\n\r\n",
                                                      internal.authority()));
    EXPECT_EQ(body_of(through), "page /x");
}

}  // namespace
}  // namespace qv::agent
