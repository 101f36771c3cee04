/*
 * Sends blocking POST requests through one reusable libcurl handle and tells whether an address
 * may carry a credential. Creating a client sets up libcurl once per process; each request then
 * clears the handle, sets all its options again and gathers the reply in a local string. Any HTTP
 * status, 500 included, comes back as a reply; only a transfer that did not complete is a failure.
 * The address check is separate and post does not call it, so a caller with a credential must ask
 * first.
 */
#include "integrations/https_post.h"

#include <curl/curl.h>

#include <mutex>

#include "core/text.h"

namespace qv::integrations {
namespace https_detail {

// Named (not anonymous): HttpsClient::Impl holds one.
struct CurlEasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace https_detail
namespace {

struct CurlSlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl_global_init is not safe against a concurrent first use; run it once.
void https_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may hand over the body in several pieces, none of them null-terminated. Returning any
// number but the one received would abort the transfer.
std::size_t https_collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A part of the parsed address (lower-cased), or empty.
std::string https_url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    // A part the address lacks is reported as an error and becomes an empty string. On success
    // libcurl allocates the text, which has to be released with curl_free.
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out = to_lower_ascii(value);
    curl_free(value);
    return out;
}

}  // namespace

struct HttpsClient::Impl {
    std::unique_ptr<CURL, https_detail::CurlEasyFree> handle;
    // Kept here because each post resets the handle, which forgets its time-out.
    std::chrono::milliseconds timeout;
};

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because the unique_ptr needs the complete Impl to
// delete it.
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;
HttpsClient::~HttpsClient() = default;

Result<HttpsClient> HttpsClient::create(std::chrono::milliseconds timeout) {
    https_global_init();
    std::unique_ptr<CURL, https_detail::CurlEasyFree> handle(curl_easy_init());
    if (!handle) return fail("Failed to create HTTP client");
    return HttpsClient(std::make_unique<Impl>(Impl{std::move(handle), timeout}));
}

std::expected<HttpReply, HttpTransportFailure> HttpsClient::post(
    const std::string& url, std::string_view body, const std::vector<std::pair<std::string, std::string>>& headers) {
    // A moved-from client has no Impl, so post must not be called on one.
    CURL* c = impl_->handle.get();
    // Clears the options but keeps open connections, which is what lets the next attempt reuse
    // one.
    curl_easy_reset(c);
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        curl_slist* grown = curl_slist_append(list, (name + ": " + value).c_str());
        // A failed append leaves the old list untouched and still owned here, so it is freed by
        // hand; header_list takes over only after the loop.
        if (grown == nullptr) {
            curl_slist_free_all(list);
            return std::unexpected(HttpTransportFailure{false, "out of memory"});
        }
        list = grown;
    }
    std::unique_ptr<curl_slist, CurlSlistFree> header_list(list);
    std::string reply_body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Worker threads: no SIGALRM-based resolver time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so it must stay alive until the transfer ends. The explicit
    // size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, https_collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply_body);

    const CURLcode code = curl_easy_perform(c);
    // A body received in part is dropped here.
    if (code != CURLE_OK)
        return std::unexpected(HttpTransportFailure{code == CURLE_OPERATION_TIMEDOUT, curl_easy_strerror(code)});
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return HttpReply{status, std::move(reply_body)};
}

bool bearer_address_allowed(std::string_view url) {
    std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
    if (!parsed) return false;
    const std::string text(url);
    // With no flags set, an address without a scheme does not parse and is refused.
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    const std::string scheme = https_url_part(parsed.get(), CURLUPART_SCHEME);
    const std::string host = https_url_part(parsed.get(), CURLUPART_HOST);
    if (host.empty()) return false;
    if (scheme == "https") return true;
    // Whole names are compared, so a longer host that merely begins with "localhost" is refused.
    // libcurl returns an IPv6 host in its brackets.
    return scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

}  // namespace qv::integrations
