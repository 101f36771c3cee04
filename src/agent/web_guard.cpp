#include "agent/web_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/log.h"
#include "core/number.h"
#include "core/text.h"

namespace qv::agent {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A request head is a line and a few headers; a browser's never comes near this.
constexpr std::size_t kMaxHeadBytes = 32 * 1024;
// A browser sends its head at once; one that has not within this is stalled and let go, so it
// holds no thread for the rest of the read.
constexpr auto kHeadWait = 10s;
// Per address: a host silent this long counts as unreachable and the next address is tried;
// longer stalls the read on a dead address.
constexpr auto kConnectWait = 10s;
// A connection that carries nothing for this long is closed; a read lasts 30 s at most anyway.
constexpr auto kIdleWait = 30s;
// A peer that stops reading would block a send for good; this frees the relay instead.
constexpr int kSendTimeoutS = 10;
// One relay buffer per connection: larger costs memory for each, smaller more calls per page.
constexpr std::size_t kPiece = 64 * 1024;

bool guard_local_v4(std::uint32_t a) {
    return (a >> 24) == 0 || (a >> 24) == 10 || (a >> 24) == 127 ||
           (a >> 22) == 0x191 ||    // 100.64/10: a carrier's network, or the machines of a mesh VPN
           (a >> 16) == 0xA9FE ||   // 169.254/16
           (a >> 20) == 0xAC1 ||    // 172.16/12
           (a >> 16) == 0xC0A8;     // 192.168/16
}

std::uint32_t guard_low_v4(const in6_addr& a) {
    return (std::uint32_t(a.s6_addr[12]) << 24) | (std::uint32_t(a.s6_addr[13]) << 16) |
           (std::uint32_t(a.s6_addr[14]) << 8) | a.s6_addr[15];
}

// 64:ff9b::/96: the local NAT64 translator connects to the IPv4 address in the low 32 bits.
bool guard_nat64(const in6_addr& a) {
    // The eight bytes not written out are zero, so the comparison covers all 96 bits of the
    // prefix.
    static constexpr std::uint8_t kPrefix[12] = {0x00, 0x64, 0xff, 0x9b};
    return std::equal(std::begin(kPrefix), std::end(kPrefix), a.s6_addr);
}

// Gives "" for a family other than IPv4 and IPv6. The rule's `treat_as_public` is compared with
// this text, so its entries must be spelled as inet_ntop spells them, such as "::1" and not
// "0:0:0:0:0:0:0:1".
std::string guard_address_text(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

// Lets a unique_ptr free the list of getaddrinfo on every way out.
struct GuardAddrInfoFree {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// Sends all of `bytes`; false when the peer went or stalled past the send timeout.
bool guard_send(int fd, std::string_view bytes) {
    // One send may take just part of the bytes, so the loop drops what went and goes on with the
    // rest.
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error here; otherwise SIGPIPE
        // would end the whole process by default.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Has its effect on a blocking socket; a non-blocking one would return at once instead of waiting
// for room.
void guard_send_timeout(int fd) {
    timeval tv{.tv_sec = kSendTimeoutS, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Content-Length counts the bytes of the body, not its characters.
std::string guard_answer(int status, std::string_view reason, std::string_view body) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       status, reason, body.size(), body);
}

// A tunnel leaves `path` empty.
struct Target {
    std::string host;   // lower case; an IPv6 literal without its brackets
    std::string port;
    std::string path;   // origin form, for a plain request
};

// "host:port" of a CONNECT, or the authority of an absolute URL.
std::optional<Target> guard_authority(std::string_view authority, std::string_view default_port) {
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    Target t;
    std::string_view port;
    // "[::1]:8080" gives host "::1" and port "8080". The brackets are needed because the address
    // itself has colons, and after them nothing but a port may follow.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        t.host = std::string(authority.substr(1, close - 1));
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        // Without a colon rfind gives npos, and substr then takes the whole text as the host.
        // "Example.com:8080" gives "example.com" and "8080"; lower case makes one key of all
        // spellings of a host.
        auto colon = authority.rfind(':');
        t.host = to_lower_ascii(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (t.host.empty()) return std::nullopt;
    // Covers both a missing port and an empty one, as in "example.com:".
    if (port.empty()) port = default_port;
    auto n = parse_unsigned<std::uint32_t>(port);
    if (!n || *n == 0 || *n > 65535) return std::nullopt;
    t.port = std::string(port);
    return t;
}

std::optional<Target> guard_absolute(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    // An https address does not come this way: a browser asks a proxy for it with CONNECT.
    if (url.size() < kScheme.size() || to_lower_ascii(url.substr(0, kScheme.size())) != kScheme) return std::nullopt;
    std::string_view rest = url.substr(kScheme.size());
    // The authority ends at the first of these characters, so a query directly after the host does
    // not become part of its name.
    const auto end = rest.find_first_of("/?#");
    auto target = guard_authority(rest.substr(0, end), "80");
    if (!target) return std::nullopt;
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    target->path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    return target;
}

// `name` must be given in lower case. The size test comes first, since the colon is read at the
// index just behind the name; with that colon required, "connection" does not match
// "Connection-Id: 7".
bool guard_header_is(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           to_lower_ascii(line.substr(0, name.size())) == name;
}

}  // namespace

// True means the guard keeps the address from the browser unless its rule says otherwise.
bool is_private_address(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) return guard_local_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
    if (sa->sa_family != AF_INET6) return true;   // nothing else is a web address
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
        IN6_IS_ADDR_SITELOCAL(&a))
        return true;
    // The mask ignores the lowest bit of the first byte, so fc and fd both match.
    if ((a.s6_addr[0] & 0xFE) == 0xFC) return true;   // fc00::/7, unique local
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a) || guard_nat64(a)) return guard_local_v4(guard_low_v4(a));
    return false;
}

// What the guard's threads share. The threads hold plain pointers to it, so it must outlive them
// all; ~WebGuard joins them before it lets go. `rule`, the descriptors and `port` are set before
// the acceptor starts and stay as they are while it runs.
struct WebGuard::State {
    WebGuardRule rule;
    UniqueFd listener;
    UniqueFd wake;   // eventfd: readable once the guard stops
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};

    // Guards `refused`, `asked` and `first_outcome`.
    mutable std::mutex mutex;
    // "host: why" for requests that were turned away and for those that found no connection.
    std::vector<std::string> refused;
    // "host:port" once per request whose connection was decided, repeats included.
    std::vector<std::string> asked;
    // Per "host:port", the reason its first request failed, or none when that one went through.
    std::map<std::string, std::optional<std::string>, std::less<>> first_outcome;
    // `done` is shared with the thread's own function, which sets it as its last act. Removing the
    // entry joins the thread.
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers;   // touched by the accepting thread and the destructor after it
    std::jthread acceptor;

    void run_acceptor();
    void serve(int client);
    // Notes how the first request to the target went (`why` empty: it went through).
    void note_outcome(const Target& target, std::string_view why);
    // Answers the browser why the request goes nowhere: 403 for an address it may not reach,
    // 502 for one it could not.
    void refuse(int client, const Target& target, std::string_view why, bool unreachable);
    // Waits until one of `fds` is readable, the guard stops or `until` passes; the index of a
    // readable one, or none.
    std::optional<std::size_t> wait(std::initializer_list<int> fds, Clock::time_point until) const;
    // Whatever arrived behind the head stays in `buffered` for the caller to pass on.
    std::optional<std::string> read_head(int client, std::string& buffered) const;
    // Fails with `unreachable` false when an address may not be reached, true when none could be.
    Result<UniqueFd> connect_checked(const Target& target, std::string& why, bool& unreachable) const;
    // True when the rule lets a connection to this address through.
    bool allowed(const sockaddr* sa) const;
    // `client_bytes_left` is absent for a tunnel and is the rest of the body for a plain request.
    // Returns when either side ends, fails or falls silent; closing the sockets is left to the
    // caller.
    void relay(int client, int upstream, std::optional<std::uint64_t> client_bytes_left) const;
};

std::optional<std::size_t> WebGuard::State::wait(std::initializer_list<int> fds, Clock::time_point until) const {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    // Put last so that the positions before it equal those in `fds`, which makes the returned
    // index usable by the caller.
    polled.push_back({.fd = wake.get(), .events = POLLIN, .revents = 0});
    for (;;) {
        if (stopping) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        // Slices of at most a second keep the value within int; a slice that runs out goes round
        // to test the flag and the deadline again.
        const int n = ::poll(polled.data(), polled.size(), static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // Looked at before the others, so stopping wins over data that is ready at the same
        // moment.
        if (polled.back().revents != 0) return std::nullopt;
        // The first ready one wins. A hang-up or an error counts as ready too, and the caller's
        // recv then reports it.
        for (std::size_t i = 0; i + 1 < polled.size(); ++i)
            if (polled[i].revents != 0) return i;
    }
}

std::optional<std::string> WebGuard::State::read_head(int client, std::string& buffered) const {
    // One deadline for the whole head: a client that sends a byte now and then gains no time by
    // it.
    const auto until = Clock::now() + kHeadWait;
    std::string piece(4096, '\0');
    for (;;) {
        // Searched over all that has been gathered, so an end mark split between two reads is
        // still found.
        if (auto end = buffered.find("\r\n\r\n"); end != std::string::npos) {
            std::string head = buffered.substr(0, end + 4);
            buffered.erase(0, end + 4);
            return head;
        }
        // Tested before a read, so the buffer can grow one piece past the limit: from 32768 to at
        // most 36864 bytes.
        if (buffered.size() > kMaxHeadBytes || !wait({client}, until)) return std::nullopt;
        const ssize_t n = ::recv(client, piece.data(), piece.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffered.append(piece.data(), static_cast<std::size_t>(n));
    }
}

bool WebGuard::State::allowed(const sockaddr* sa) const {
    if (rule.allow_private || !is_private_address(sa)) return true;
    const std::string text = guard_address_text(sa);
    // Exceptions are single addresses matched as exact text; ranges and host names have no effect
    // here.
    return std::find(rule.treat_as_public.begin(), rule.treat_as_public.end(), text) != rule.treat_as_public.end();
}

// Resolves, checks and connects in one go. On success the socket is blocking, has its send timeout
// and belongs to the caller; on failure `why` holds the reason that is recorded and shown.
Result<UniqueFd> WebGuard::State::connect_checked(const Target& target, std::string& why, bool& unreachable) const {
    unreachable = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Numeric hosts go through here as well, so a short spelling such as "127.1" is turned into
    // the real address before it is checked.
    if (int rc = getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found); rc != 0 || !found) {
        why = "its name does not resolve";
        return fail(why);
    }
    std::unique_ptr<addrinfo, GuardAddrInfoFree> owned(found);
    // Every address must pass: which one a connection would take is the network's choice.
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        // One private address among several refuses the whole host, before a socket is opened to
        // any of them.
        if (!allowed(ai->ai_addr)) {
            why = fmt::format("{} is a local or private address", guard_address_text(ai->ai_addr));
            return fail(why);
        }
    }
    int last_error = ETIMEDOUT;
    // Walks the very list that was checked. A second lookup by name could bring other addresses
    // than those that passed.
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        // Non-blocking, so that connect returns at once and the poll below sets how long to wait;
        // a blocking connect would follow the system's own, longer limit.
        UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            last_error = errno;
            continue;
        }
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
            last_error = errno;
            continue;
        }
        pollfd out{.fd = fd.get(), .events = POLLOUT, .revents = 0};
        // A timeout gives 0 and a failed poll -1; both move on to the next address.
        if (::poll(&out, 1, static_cast<int>(std::chrono::milliseconds(kConnectWait).count())) != 1) {
            last_error = ETIMEDOUT;
            continue;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // A socket becomes writable when its connect fails as well, so SO_ERROR has to tell the
        // two apart.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            last_error = err != 0 ? err : errno;
            continue;
        }
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        // Set once the socket blocks again, as the timeout needs. From here on guard_send gives up
        // on a host that stops reading.
        guard_send_timeout(fd.get());
        return fd;
    }
    // Set once all addresses were tried in vain, which makes the answer a 502 instead of a 403.
    unreachable = true;
    why = fmt::format("no connection to port {}: {}", target.port, std::strerror(last_error));
    return fail(why);
}

// Moves one piece in one direction per round, on a single thread.
void WebGuard::State::relay(int client, int upstream, std::optional<std::uint64_t> client_bytes_left) const {
    std::string piece(kPiece, '\0');
    for (;;) {
        // A plain request's client sends its body and nothing more: bytes after it would reach
        // this host although the browser meant them for another.
        const bool from_client = !client_bytes_left || *client_bytes_left > 0;
        // Once the body is through, the client is no longer read and the host's answer alone
        // flows.
        int from = upstream;
        if (from_client) {
            auto ready = wait({client, upstream}, Clock::now() + kIdleWait);
            if (!ready) return;
            // Index 0 is the client, as it stands first in the list given to wait.
            if (*ready == 0) from = client;
        } else if (!wait({upstream}, Clock::now() + kIdleWait)) {
            return;
        }
        const int to = from == client ? upstream : client;
        std::size_t want = piece.size();
        // With 100 bytes of the body left, recv asks for 100 and not for a full buffer. What is
        // read therefore never exceeds what is left, and the subtraction below cannot wrap.
        if (from == client && client_bytes_left) want = std::min<std::uint64_t>(want, *client_bytes_left);
        const ssize_t n = ::recv(from, piece.data(), want, 0);
        if (n < 0 && errno == EINTR) continue;
        // The end of either side ends the relay for both.
        if (n <= 0) return;
        if (from == client && client_bytes_left) *client_bytes_left -= static_cast<std::uint64_t>(n);
        if (!guard_send(to, std::string_view(piece.data(), static_cast<std::size_t>(n)))) return;
    }
}

// Adds to `asked` every time but keeps the first outcome: try_emplace leaves an existing entry
// alone, so a later failure does not overwrite a success, nor the other way round.
void WebGuard::State::note_outcome(const Target& target, std::string_view why) {
    std::lock_guard lock(mutex);
    asked.push_back(fmt::format("{}:{}", target.host, target.port));
    first_outcome.try_emplace(asked.back(),
                              why.empty() ? std::nullopt : std::optional(fmt::format("{} ({})", target.host, why)));
}

void WebGuard::State::refuse(int client, const Target& target, std::string_view why, bool unreachable) {
    const std::string& host = target.host;
    // Must come before the lock below: note_outcome takes the same mutex, and a std::mutex may not
    // be locked twice by one thread.
    note_outcome(target, why);
    {
        // Held for the entry alone and released before anything is sent, so a slow client does not
        // keep other workers waiting.
        std::lock_guard lock(mutex);
        refused.push_back(fmt::format("{}: {}", host, why));
    }
    if (unreachable) {
        guard_send(client, guard_answer(502, "Bad Gateway",
                                        fmt::format("The web reader could not reach this address: {} ({}).", host, why)));
        return;
    }
    log("[web] Refused a request of the web reader to {}: {}", host, why);
    guard_send(client, guard_answer(403, "Forbidden",
                                    fmt::format("The web reader does not open this address: {} ({}).", host, why)));
}

// Handles one request on one connection and owns `client_fd` from its first line, so every return
// closes it.
void WebGuard::State::serve(int client_fd) {
    UniqueFd client(client_fd);
    guard_send_timeout(client.get());
    std::string buffered;
    auto head = read_head(client.get(), buffered);
    // A client that stalled, left or sent too much gets no answer, just a closed connection.
    if (!head) return;
    auto lines = split(*head, '\n');
    std::string_view request_line = trim(lines.empty() ? std::string_view() : lines.front());
    auto parts = split_whitespace(request_line);
    // Method, target and version. Any other shape is no request to a proxy and is answered with
    // 400.
    if (parts.size() != 3 || !parts[2].starts_with("HTTP/1.")) {
        guard_send(client.get(), guard_answer(400, "Bad Request", "Not a proxy request."));
        return;
    }
    const std::string method(parts[0]);
    if (method == "CONNECT") {
        auto target = guard_authority(parts[1], "443");
        if (!target) {
            guard_send(client.get(), guard_answer(400, "Bad Request", "Not a host and port."));
            return;
        }
        std::string why;
        bool unreachable = false;
        auto upstream = connect_checked(*target, why, unreachable);
        if (!upstream) return refuse(client.get(), *target, why, unreachable);
        // Recorded before the relay starts, so requested() shows a host while its connection is
        // still open.
        note_outcome(*target, "");
        // Sent after the connection stands, because the browser takes what follows a 200 as the
        // host's own bytes.
        if (!guard_send(client.get(), "HTTP/1.1 200 Connection Established\r\n\r\n")) return;
        // The browser may have sent its first bytes together with the head. They were read
        // already, so the relay would not see them again.
        if (!buffered.empty() && !guard_send(upstream->get(), buffered)) return;
        relay(client.get(), upstream->get(), std::nullopt);
        return;
    }
    auto target = guard_absolute(parts[1]);
    if (!target) {
        guard_send(client.get(), guard_answer(400, "Bad Request", "Only http:// addresses are read through here."));
        return;
    }
    std::string forwarded = fmt::format("{} {} {}\r\n", method, target->path, parts[2]);
    std::uint64_t body = 0;
    // Starts at 1, behind the request line. Empty lines are skipped, as the closing one is written
    // after the loop.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        // A chunked body does not say its length in advance, and the relay needs a count to know
        // where the client's part ends.
        if (guard_header_is(line, "transfer-encoding")) {
            guard_send(client.get(), guard_answer(411, "Length Required", "Request bodies need a length here."));
            return;
        }
        // Read for the relay's count and still forwarded below, since the host needs it too.
        if (guard_header_is(line, "content-length")) {
            auto n = parse_unsigned<std::uint64_t>(trim(line.substr(line.find(':') + 1)));
            if (!n) {
                guard_send(client.get(), guard_answer(400, "Bad Request", "Unreadable Content-Length."));
                return;
            }
            body = *n;
        }
        // These concern the link between browser and proxy, not the host, and the guard writes its
        // own Connection line.
        if (guard_header_is(line, "proxy-connection") || guard_header_is(line, "proxy-authorization") ||
            guard_header_is(line, "connection") || guard_header_is(line, "keep-alive"))
            continue;
        forwarded.append(line).append("\r\n");
    }
    // Asks the host to close after its answer, which is what ends the relay. The browser's next
    // request then needs a new connection and is checked anew.
    forwarded += "Connection: close\r\n\r\n";
    std::string why;
    bool unreachable = false;
    auto upstream = connect_checked(*target, why, unreachable);
    if (!upstream) return refuse(client.get(), *target, why, unreachable);
    note_outcome(*target, "");
    if (!guard_send(upstream->get(), forwarded)) return;
    // Part of the body may have come with the head. With a body of 10 and 4 bytes buffered, 4 go
    // now and the relay may take 6 more; with 15 buffered, 10 go and the other 5 are dropped.
    const std::size_t early = std::min<std::uint64_t>(buffered.size(), body);
    if (early > 0 && !guard_send(upstream->get(), std::string_view(buffered).substr(0, early))) return;
    relay(client.get(), upstream->get(), body - early);
}

// Runs on the acceptor thread until the guard stops.
void WebGuard::State::run_acceptor() {
    for (;;) {
        pollfd polled[2] = {{.fd = listener.get(), .events = POLLIN, .revents = 0},
                            {.fd = wake.get(), .events = POLLIN, .revents = 0}};
        // Waits without a limit, so the eventfd is what gets this thread out when no browser
        // connects.
        const int n = ::poll(polled, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || polled[1].revents != 0 || stopping) return;
        const int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Workers are cleared out when a new connection comes in. Joining takes hardly any time,
        // as `done` is set after serve has returned.
        workers.remove_if([](const Worker& w) { return w.done->load(); });   // joins them
        // A connection beyond the limit is closed without an answer; the browser may try again
        // later.
        if (workers.size() >= kMaxConnections) {
            ::close(client);
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            // From here serve owns the descriptor. When the thread cannot be started serve never
            // runs, so the handler below closes it.
            workers.push_back({std::jthread([this, client, done] {
                                   serve(client);
                                   done->store(true);
                               }),
                               done});
        } catch (const std::system_error& e) {
            log("[web] Could not start a connection of the web reader's guard: {}", e.what());
            ::close(client);
        }
    }
}

// Sets up the descriptors and the port first and the thread last. A failure on the way drops the
// state, whose UniqueFd members close what was opened.
Result<std::unique_ptr<WebGuard>> WebGuard::start(WebGuardRule rule) {
    auto state = std::make_shared<State>();
    state->rule = std::move(rule);
    state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!state->wake.valid()) return failf("web guard: eventfd: {}", std::strerror(errno));
    state->listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!state->listener.valid()) return failf("web guard: socket: {}", std::strerror(errno));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // Bound to loopback, so other machines cannot use the proxy.
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname below reads which it was.
    at.sin_port = 0;
    if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(state->listener.get(), 64) != 0)
        return failf("web guard: listen on 127.0.0.1: {}", std::strerror(errno));
    socklen_t len = sizeof at;
    if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
        return failf("web guard: getsockname: {}", std::strerror(errno));
    state->port = ntohs(at.sin_port);
    // A plain pointer on purpose: a shared_ptr held by a thread that the state itself owns would
    // keep the state alive through itself.
    State* raw = state.get();
    try {
        state->acceptor = std::jthread([raw] { raw->run_acceptor(); });
    } catch (const std::system_error& e) {
        return failf("web guard: {}", e.what());
    }
    return std::unique_ptr<WebGuard>(new WebGuard(std::move(state)));
}

WebGuard::WebGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Returns after all threads have ended, so none touches the state once it is gone.
WebGuard::~WebGuard() {
    // Set before the wake-up, so a thread that wakes finds the flag already true.
    state_->stopping = true;
    const std::uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and this one write reaches all waiting
    // threads, including those that begin to wait later.
    [[maybe_unused]] auto written = ::write(state_->wake.get(), &one, sizeof one);
    // The acceptor first: it is the only one that adds workers.
    if (state_->acceptor.joinable()) state_->acceptor.join();
    // Destroys the entries and thereby joins each worker.
    state_->workers.clear();
}

// Needs no lock, as the port is fixed before the first thread starts.
std::uint16_t WebGuard::port() const { return state_->port; }

// Hands out a copy, since workers may append as soon as the lock is released.
std::vector<std::string> WebGuard::refused() const {
    std::lock_guard lock(state_->mutex);
    return state_->refused;
}

std::vector<std::string> WebGuard::requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
}

std::optional<std::string> WebGuard::failure_of(std::string_view url) const {
    std::optional<Target> target;
    if (to_lower_ascii(url.substr(0, 8)) == "https://") {
        std::string_view rest = url.substr(8);
        target = guard_authority(rest.substr(0, rest.find_first_of("/?#")), "443");
    } else {
        target = guard_absolute(url);
    }
    if (!target) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    auto it = state_->first_outcome.find(fmt::format("{}:{}", target->host, target->port));
    return it == state_->first_outcome.end() ? std::nullopt : it->second;
}

}  // namespace qv::agent
