/*
 * Runs blocking HTTP requests through one reusable libcurl handle and checks URLs and header
 * values. post, get and get_to_file each build a BodySink saying where reply bytes go, then call
 * Impl::perform, which resets the handle, sets the shared options, adds the method's own and runs
 * the transfer. libcurl passes body parts through http_write_body to the sink, which can stop the
 * transfer and record why. The free functions at the end parse or scan their argument without
 * touching a client, and perform does not call them.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <functional>
#include <mutex>

#include "core/fd_io.h"
#include "core/text.h"

namespace qv {
namespace http_detail {

// Named (not anonymous): HttpsClient::Impl holds one.
struct CurlEasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace http_detail
namespace {

struct CurlSlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl_global_init is not safe against a concurrent first use; run it once.
void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where a body goes. Returning false stops the transfer; `stopped` then says why.
struct BodySink {
    std::function<bool(std::string_view)> take;
    HttpTransportFailure stopped;
};

// libcurl reads a return value other than the number of bytes offered as a failed write and ends
// the transfer with CURLE_WRITE_ERROR, so 0 is how a refusal by the sink reaches perform.
std::size_t http_write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    return sink->take(std::string_view(data, size * count)) ? size * count : 0;
}

// A part of the parsed address (lower-cased), or empty.
std::string http_url_part(CURLU* url, CURLUPart part) {
    // libcurl allocates the part and the caller must release it with curl_free, hence the copy
    // into a std::string first.
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out = to_lower_ascii(value);
    curl_free(value);
    return out;
}

std::string http_too_large(std::uint64_t max_bytes) { return fmt::format("reply larger than {} bytes", max_bytes); }

}  // namespace

struct HttpsClient::Impl {
    std::unique_ptr<CURL, http_detail::CurlEasyFree> handle;
    HttpLimits limits;

    // One request on the reset handle: `configure` adds the method's options; the body goes to
    // `sink`. Answers the status.
    std::expected<long, HttpTransportFailure> perform(const std::string& url, const HttpHeaders& headers,
                                                      BodySink& sink, const std::function<void(CURL*)>& configure) {
        CURL* c = handle.get();
        // Reset drops the last request's options, among them its method and its pointers to a sink
        // and header list that no longer exist, but keeps live connections, so the next request
        // can reuse one.
        curl_easy_reset(c);
        curl_slist* list = nullptr;
        for (const auto& [name, value] : headers) {
            // The append copies the string, so the temporary may die here. On failure it returns
            // null and leaves the old list alone, which must then be freed by hand because
            // header_list does not own it yet.
            curl_slist* grown = curl_slist_append(list, (name + ": " + value).c_str());
            if (grown == nullptr) {
                curl_slist_free_all(list);
                return std::unexpected(HttpTransportFailure{.message = "out of memory"});
            }
            list = grown;
        }
        // libcurl keeps the pointer without copying the list, so this owner has to live until
        // curl_easy_perform returns.
        std::unique_ptr<curl_slist, CurlSlistFree> header_list(list);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // A 3xx answer therefore comes back as an ordinary status with its own body, and the
        // request's headers are not sent on to another host.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // Worker threads: no SIGALRM-based resolver time-outs.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
        if (limits.stall.count() > 0) {
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, http_write_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        configure(c);

        const CURLcode code = curl_easy_perform(c);
        // The sink's reason comes first, since libcurl's own text would just report a failed
        // write. With no recorded message the general branch below answers.
        if (code == CURLE_WRITE_ERROR && !sink.stopped.message.empty()) return std::unexpected(sink.stopped);
        if (code != CURLE_OK)
            return std::unexpected(HttpTransportFailure{.timed_out = code == CURLE_OPERATION_TIMEDOUT,
                                                        .message = curl_easy_strerror(code)});
        // An HTTP error such as 404 is still a successful transfer here; callers must look at the
        // status.
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
};

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;
HttpsClient::~HttpsClient() = default;

Result<HttpsClient> HttpsClient::create(std::chrono::milliseconds timeout) {
    return create(HttpLimits{.total = timeout});
}

Result<HttpsClient> HttpsClient::create(const HttpLimits& limits) {
    http_global_init();
    std::unique_ptr<CURL, http_detail::CurlEasyFree> handle(curl_easy_init());
    if (!handle) return fail("Failed to create HTTP client");
    return HttpsClient(std::make_unique<Impl>(Impl{std::move(handle), limits}));
}

std::expected<HttpReply, HttpTransportFailure> HttpsClient::post(const std::string& url, std::string_view body,
                                                                const HttpHeaders& headers) {
    HttpReply reply;
    BodySink sink{.take = [&reply](std::string_view part) {
        reply.body.append(part);
        return true;
    }};
    auto status = impl_->perform(url, headers, sink, [body](CURL* c) {
        // libcurl does not copy the body, which is fine because perform blocks while the caller's
        // view is alive. The explicit size is needed because a string_view has no terminator and
        // may hold zero bytes.
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    });
    if (!status) return std::unexpected(status.error());
    reply.status = *status;
    return reply;
}

std::expected<HttpReply, HttpTransportFailure> HttpsClient::get(const std::string& url, const HttpHeaders& headers,
                                                               std::size_t max_bytes) {
    HttpReply reply;
    BodySink sink;
    // The lambda writes into the sink that holds it, so the sink must stay at this address until
    // perform returns.
    sink.take = [&](std::string_view part) {
        // The stored size never exceeds max_bytes, so the subtraction cannot wrap. With a cap of
        // 10 and 8 bytes held, a part of 2 fits exactly and a part of 3 stops the transfer.
        if (part.size() > max_bytes - reply.body.size()) {
            sink.stopped = {.too_large = true, .message = http_too_large(max_bytes)};
            return false;
        }
        reply.body.append(part);
        return true;
    };
    auto status = impl_->perform(url, headers, sink, [](CURL* c) { curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); });
    if (!status) return std::unexpected(status.error());
    reply.status = *status;
    return reply;
}

std::expected<HttpFileReply, HttpTransportFailure> HttpsClient::get_to_file(const std::string& url,
                                                                            const HttpHeaders& headers, int fd,
                                                                            std::uint64_t max_bytes) {
    HttpFileReply reply;
    BodySink sink;
    sink.take = [&](std::string_view part) {
        // Checked before writing, so a part that would pass the cap is not written at all: with a
        // cap of 100 and 90 bytes stored, a part of 20 leaves the file at 90.
        if (part.size() > max_bytes - reply.bytes) {
            sink.stopped = {.too_large = true, .message = http_too_large(max_bytes)};
            return false;
        }
        if (auto written = write_all(fd, part); !written) {
            sink.stopped = {.message = written.error().message()};
            return false;
        }
        reply.bytes += part.size();
        return true;
    };
    auto status = impl_->perform(url, headers, sink, [](CURL* c) { curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); });
    if (!status) return std::unexpected(status.error());
    reply.status = *status;
    return reply;
}

bool bearer_address_allowed(std::string_view url) {
    std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
    if (!parsed) return false;
    const std::string text(url);
    // With no flags set, an address without a scheme fails to parse instead of getting a guessed
    // one.
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    const std::string scheme = http_url_part(parsed.get(), CURLUPART_SCHEME);
    const std::string host = http_url_part(parsed.get(), CURLUPART_HOST);
    if (host.empty()) return false;
    if (scheme == "https") return true;
    // The whole host is compared, already lower-cased, so a longer name that merely starts with
    // localhost is refused. libcurl returns an IPv6 host in its brackets.
    return scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

Status check_url(std::string_view url) {
    std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
    if (!parsed) return fail("out of memory");
    const std::string text(url);
    if (auto code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK)
        return fail(curl_url_strerror(code));
    return {};
}

Status check_header_value(std::string_view value) {
    // Read as unsigned so that UTF-8 bytes pass: 0xC3 is 195 here, but would be negative in a
    // signed char and fall below 0x20.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("control character in header value");
    }
    return {};
}

}  // namespace qv
