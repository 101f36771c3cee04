#include "llm/server_probe.h"

#include <httplib.h>

#include "core/fs.h"
#include "core/text.h"
#include "llm/curl_request.h"

namespace qv::llm {
namespace {

// The "Name: value" line of the installed header file, split; empty when none is installed.
std::pair<std::string, std::string> probe_auth_header() {
    auto file = server_auth_header();
    if (!file) return {};
    auto text = read_file(*file);
    if (!text) return {};
    std::string_view line = trim(*text);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
}

}  // namespace

Result<std::string> probe_get(std::string_view url, std::uint32_t seconds) {
    auto scheme = url.find("://");
    auto path_at = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (scheme == std::string_view::npos || path_at == std::string_view::npos)
        return fail(fmt::format("HTTP GET failed: not a server address: {}", url), ErrorKind::InvalidArgument);
    httplib::Client client{std::string(url.substr(0, path_at))};
    client.set_connection_timeout(static_cast<time_t>(seconds));
    client.set_read_timeout(static_cast<time_t>(seconds));
    client.set_write_timeout(static_cast<time_t>(seconds));
    httplib::Headers headers;
    if (auto [name, value] = probe_auth_header(); !name.empty()) headers.emplace(std::move(name), std::move(value));
    auto res = client.Get(std::string(url.substr(path_at)), headers);
    if (!res) return fail(fmt::format("HTTP GET failed: {}", httplib::to_string(res.error())), ErrorKind::Unavailable);
    return sanitize_utf8(res->body);
}

}  // namespace qv::llm
