// Outbound HTTP(S) requests to the outside services (libcurl): POSTs with their reply in memory,
// and GETs whose body goes to memory or to an open file, each up to a byte cap. One client holds
// one connection cache, so the attempts of one operation reuse a connection. Redirects are not
// followed and only http and https are spoken; which addresses may receive a credential is the
// caller's decision (see bearer_address_allowed).
//
// Thread rule: a client belongs to one thread at a time; a call blocks until the reply's last
// byte, a cap or a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv {

// (name, value) pairs.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    long status = 0;
    std::string body;   // empty when the body could not be read
};

// A reply whose body went to a file.
struct HttpFileReply {
    long status = 0;
    std::uint64_t bytes = 0;   // body bytes written
};

// No (whole) reply: the request timed out, the connection failed or broke, the body passed its
// cap or could not be stored.
struct HttpTransportFailure {
    bool timed_out = false;
    bool too_large = false;
    std::string message;   // libcurl's description, or what stopped the body
};

struct HttpLimits {
    std::chrono::milliseconds total{0};     // connect to last byte; 0: unbounded
    std::chrono::milliseconds connect{0};   // 0: libcurl's own
    // Gives up when less than one byte a second arrived over this long; 0: never. Bounds a large
    // download by its progress instead of its total time.
    std::chrono::seconds stall{0};
};

class HttpsClient {
public:
    // `timeout` bounds each whole request. Fails with "Failed to create HTTP client" when libcurl
    // cannot make a handle.
    static Result<HttpsClient> create(std::chrono::milliseconds timeout);
    static Result<HttpsClient> create(const HttpLimits& limits);

    HttpsClient(HttpsClient&&) noexcept;
    HttpsClient& operator=(HttpsClient&&) noexcept;
    ~HttpsClient();

    std::expected<HttpReply, HttpTransportFailure> post(const std::string& url, std::string_view body,
                                                       const HttpHeaders& headers);
    // The body in memory; more than `max_bytes` of it fails as too large.
    std::expected<HttpReply, HttpTransportFailure> get(const std::string& url, const HttpHeaders& headers,
                                                      std::size_t max_bytes);
    // The body appended to the open descriptor `fd`, whatever the status; more than `max_bytes`
    // of it fails as too large (what was written stays: the caller owns the file).
    std::expected<HttpFileReply, HttpTransportFailure> get_to_file(const std::string& url, const HttpHeaders& headers,
                                                                   int fd, std::uint64_t max_bytes);

private:
    struct Impl;
    explicit HttpsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether a credential may be sent to `url`: an https address, or plain http to a loopback
// host (127.0.0.1, ::1, localhost). An address that does not parse, or has no host, is refused.
bool bearer_address_allowed(std::string_view url);

// Fails with libcurl's reason when `url` is not an absolute URL it can parse.
Status check_url(std::string_view url);

// Fails unless `value` can travel as a header's value: a control character other than a tab is
// refused (a line break would start a header of its own).
Status check_header_value(std::string_view value);

}  // namespace qv
