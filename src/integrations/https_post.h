// Outbound HTTP(S) POST requests to the outside services (libcurl). One client holds one
// connection cache, so the attempts of one operation reuse a connection. Redirects are not
// followed and only http and https are spoken; which addresses may receive a credential is the
// caller's decision (see bearer_address_allowed).
//
// Thread rule: a client belongs to one thread at a time; the call blocks until the reply's
// last byte or the time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::integrations {

struct HttpReply {
    long status = 0;
    std::string body;   // empty when the body could not be read
};

// No reply at all: the request timed out, or the connection failed or broke.
struct HttpTransportFailure {
    bool timed_out = false;
    std::string message;   // libcurl's description
};

class HttpsClient {
public:
    // `timeout` bounds the whole request, connect to last byte. Fails with "Failed to create
    // HTTP client" when libcurl cannot make a handle.
    static Result<HttpsClient> create(std::chrono::milliseconds timeout);

    HttpsClient(HttpsClient&&) noexcept;
    HttpsClient& operator=(HttpsClient&&) noexcept;
    ~HttpsClient();

    // Headers as (name, value) pairs.
    std::expected<HttpReply, HttpTransportFailure> post(const std::string& url, std::string_view body,
                                                       const std::vector<std::pair<std::string, std::string>>& headers);

private:
    struct Impl;
    explicit HttpsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether a credential may be sent to `url`: an https address, or plain http to a loopback
// host (127.0.0.1, ::1, localhost). An address that does not parse, or has no host, is refused.
bool bearer_address_allowed(std::string_view url);

}  // namespace qv::integrations
