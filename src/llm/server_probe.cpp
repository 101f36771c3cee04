#include "llm/server_probe.h"

#include <httplib.h>

#include "core/fs.h"
#include "core/text.h"
#include "llm/curl_request.h"

namespace qv::llm {
namespace {

// The "Name: value" line of a header file, split; empty when it cannot be read.
std::pair<std::string, std::string> probe_header_line(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text) return {};
    std::string_view line = trim(*text);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
}

struct ProbeReply {
    int status = 0;
    std::string body;
};

Result<ProbeReply> probe_request(std::string_view url, const std::optional<std::filesystem::path>& header_file,
                                 std::uint32_t seconds) {
    auto scheme = url.find("://");
    auto path_at = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (scheme == std::string_view::npos || path_at == std::string_view::npos)
        return fail(fmt::format("HTTP GET failed: not a server address: {}", url), ErrorKind::InvalidArgument);
    httplib::Client client{std::string(url.substr(0, path_at))};
    client.set_connection_timeout(static_cast<time_t>(seconds));
    client.set_read_timeout(static_cast<time_t>(seconds));
    client.set_write_timeout(static_cast<time_t>(seconds));
    httplib::Headers headers;
    if (header_file)
        if (auto [name, value] = probe_header_line(*header_file); !name.empty())
            headers.emplace(std::move(name), std::move(value));
    auto res = client.Get(std::string(url.substr(path_at)), headers);
    if (!res) return fail(fmt::format("HTTP GET failed: {}", httplib::to_string(res.error())), ErrorKind::Unavailable);
    return ProbeReply{res->status, std::move(res->body)};
}

}  // namespace

Result<std::string> probe_get(std::string_view url, std::uint32_t seconds) {
    auto reply = probe_request(url, server_auth_header(), seconds);
    if (!reply) return std::unexpected(reply.error());
    return sanitize_utf8(reply->body);
}

Result<int> probe_status(std::string_view url, const std::filesystem::path& header_file, std::uint32_t seconds) {
    auto reply = probe_request(url, header_file, seconds);
    if (!reply) return std::unexpected(reply.error());
    return reply->status;
}

}  // namespace qv::llm
